"""A stand-in for the node's control stream: reads the Ostrel Server's health answer and
sends SupervisorStatus messages on ConnectSupervisor.

Prints "ack" once the router has acknowledged the first status. Commands on standard input,
one per line: "status" sends a status at once, "quit" ends the stream. With --interval 0
statuses go out only on command.
"""

import argparse
import json
import queue
import sys
import threading
import urllib.request
import uuid


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--proto-dir", required=True)
    parser.add_argument("--router", required=True)  # host:port
    parser.add_argument("--server", required=True)  # http://host:port/
    parser.add_argument("--node-id", required=True)
    parser.add_argument("--token")
    parser.add_argument("--interval", type=float, default=1.0)
    args = parser.parse_args()
    sys.path.insert(0, args.proto_dir)
    import grpc
    import gateway_pb2

    supervisor_instance = str(uuid.uuid4())

    def status():
        with urllib.request.urlopen(args.server + "internal/worker-status", timeout=5) as answer:
            health = json.loads(answer.read())
        return gateway_pb2.SupervisorStatus(
            node_id=args.node_id,
            server_healthy=health.get("status") == "ok",
            supervisor_instance_id=supervisor_instance,
            server_instance_id=health["instance_id"],
            worker_count=health["worker_count"],
            busy_workers=health["busy_workers"],
            target=health.get("target", {}),
            versions=health.get("versions", {}),
            health_age_millis=0,
        )

    outbox = queue.Queue()
    outbox.put(status())

    def requests():
        while True:
            try:
                item = outbox.get(timeout=args.interval if args.interval > 0 else None)
            except queue.Empty:
                item = status()
            if item is None:
                return
            yield item

    def commands():
        for line in sys.stdin:
            word = line.strip()
            if word == "status":
                outbox.put(status())
            elif word == "quit":
                break
        outbox.put(None)

    threading.Thread(target=commands, daemon=True).start()
    channel = grpc.insecure_channel(args.router)
    call = channel.stream_stream(
        "/ostrel.gateway.v1.RouterGateway/ConnectSupervisor",
        request_serializer=gateway_pb2.SupervisorStatus.SerializeToString,
        response_deserializer=gateway_pb2.SupervisorAck.FromString,
    )
    metadata = [("authorization", "Bearer " + args.token)] if args.token else None
    try:
        for _ in call(requests(), metadata=metadata):
            print("ack", flush=True)
    except grpc.RpcError as error:
        print("ended", error.code(), error.details(), flush=True)
    print("closed", flush=True)


if __name__ == "__main__":
    main()
