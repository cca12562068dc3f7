#!/usr/bin/python3
"""A stand-in router for the node's control stream: serves ConnectSupervisor with grpcio and
prints one JSON line per event on standard output ("port", "call", "status")."""

import argparse
import json
import sys
import threading
import time
from concurrent import futures

import grpc

SERVICE = "ostrel.gateway.v1.RouterGateway"
lock = threading.Lock()


def emit(**fields):
    with lock:
        print(json.dumps(fields, sort_keys=True), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--proto-dir", required=True)
    parser.add_argument("--mode", default="ack",
                        choices=["ack", "unauthenticated", "never-ack", "ack-then-close"])
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()
    sys.path.insert(0, args.proto_dir)
    import gateway_pb2 as pb  # noqa: E402

    def connect_supervisor(request_iterator, context):
        metadata = {key: value for key, value in context.invocation_metadata()}
        emit(event="call", authorization=metadata.get("authorization"))
        if args.mode == "unauthenticated":
            context.abort(grpc.StatusCode.UNAUTHENTICATED, "invalid node bearer token")
        acked = False
        for status in request_iterator:
            emit(event="status", t=time.monotonic(), node_id=status.node_id,
                 supervisor_instance_id=status.supervisor_instance_id,
                 server_healthy=status.server_healthy, last_error=status.last_error,
                 health_age_millis=str(status.health_age_millis))
            if not acked and args.mode != "never-ack":
                acked = True
                yield pb.SupervisorAck()
                if args.mode == "ack-then-close":
                    return

    handler = grpc.method_handlers_generic_handler(SERVICE, {
        "ConnectSupervisor": grpc.stream_stream_rpc_method_handler(
            connect_supervisor,
            request_deserializer=pb.SupervisorStatus.FromString,
            response_serializer=pb.SupervisorAck.SerializeToString),
    })
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
    server.add_generic_rpc_handlers((handler,))
    if args.tls_cert:
        with open(args.tls_cert, "rb") as f:
            cert = f.read()
        with open(args.tls_key, "rb") as f:
            key = f.read()
        port = server.add_secure_port("127.0.0.1:0", grpc.ssl_server_credentials([(key, cert)]))
    else:
        port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    emit(event="port", port=port)
    try:
        sys.stdin.read()  # until the test closes our input
    finally:
        server.stop(0)


if __name__ == "__main__":
    main()
