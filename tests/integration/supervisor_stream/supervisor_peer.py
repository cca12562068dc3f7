"""A node's side of ConnectSupervisor, driven by scenario name; prints one JSON object."""

import json
import queue
import sys
import threading

import grpc

PATH = "/ostrel.gateway.v1.RouterGateway/ConnectSupervisor"
WAIT = 30  # seconds; every wait of a scenario is bounded by this


class Call:
    """One ConnectSupervisor call whose requests are fed from a queue."""

    def __init__(self, channel, metadata):
        self._requests = queue.Queue()
        method = channel.stream_stream(
            PATH,
            request_serializer=pb.SupervisorStatus.SerializeToString,
            response_deserializer=pb.SupervisorAck.FromString,
        )
        self._responses = method(self._feed(), metadata=metadata, timeout=60)
        self.acks = 0
        self.code = None
        self.details = None
        self._acked = threading.Event()
        self._done = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _feed(self):
        while True:
            item = self._requests.get()
            if item is None:
                return
            yield item

    def _read(self):
        try:
            for _ in self._responses:
                self.acks += 1
                self._acked.set()
            self.code = "OK"
        except grpc.RpcError as error:
            self.code = error.code().name
            self.details = error.details()
        self._done.set()

    def send(self, status):
        self._requests.put(status)

    def close(self):
        self._requests.put(None)

    def wait_ack(self):
        """Waits for the first ack or the end of the call, whichever comes first."""
        for _ in range(WAIT * 20):
            if self._acked.is_set() or self._done.is_set():
                return self._acked.is_set()
            self._acked.wait(0.05)
        return False

    def finish(self):
        self._done.wait(WAIT)
        return {"code": self.code, "details": self.details, "acks": self.acks}


def status(node_id="node-1", healthy=True, **fields):
    message = pb.SupervisorStatus(
        node_id=node_id,
        server_healthy=healthy,
        supervisor_instance_id="supervisor-1",
        server_instance_id="server-1" if healthy else "",
        worker_count=4 if healthy else 0,
        busy_workers=1 if healthy else 0,
        health_age_millis=10 if healthy else 2**64 - 1,
    )
    message.target["image"] = "app:1"
    message.versions["app"] = "v1"
    for name, value in fields.items():
        setattr(message, name, value)
    return message


def main():
    port, scenario, auth = sys.argv[1], sys.argv[2], sys.argv[3]
    metadata = [] if auth == "-" else [("authorization", auth)]
    result = {}
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        if scenario == "one":
            call = Call(channel, metadata)
            call.send(status())
            call.wait_ack()
            call.close()
            result = call.finish()
        elif scenario == "silence":
            call = Call(channel, metadata)
            result = call.finish()
            call.close()
        elif scenario == "close":
            call = Call(channel, metadata)
            call.close()
            result = call.finish()
        elif scenario == "invalid-first":
            call = Call(channel, metadata)
            call.send(status(node_id="bad id"))
            result = call.finish()
            call.close()
        elif scenario == "hundred":
            call = Call(channel, metadata)
            for i in range(100):
                call.send(status(busy_workers=i % 5))
            call.wait_ack()
            call.close()
            result = call.finish()
        elif scenario == "takeover":
            old = Call(channel, metadata)
            old.send(status())
            old.wait_ack()
            new = Call(channel, metadata)
            new.send(status())
            new.wait_ack()
            old.send(status())  # refused as superseded: the old call ends
            result = {"old": old.finish()}
            print(json.dumps(result), flush=True)
            # The C++ side checks the pool, then tells us to go on.
            sys.stdin.readline()
            new.close()
            result = {"new": new.finish()}
        elif scenario == "cancel":
            call = Call(channel, metadata)
            call.send(status())
            call.wait_ack()
            call._responses.cancel()
            result = call.finish()
            call.close()
        elif scenario == "refused-firsts":
            # One call per set of changed fields; one result line each, the last one below.
            changes = json.loads(sys.argv[5])
            for i, fields in enumerate(changes):
                call = Call(channel, metadata)
                call.send(status(**fields))
                result = call.finish()
                call.close()
                if i + 1 < len(changes):
                    print(json.dumps(result), flush=True)
        elif scenario == "refused-later":
            call = Call(channel, metadata)
            call.send(status())
            call.wait_ack()
            call.send(status(worker_count=4, busy_workers=5))
            result = call.finish()
            call.close()
        else:
            raise SystemExit(f"unknown scenario {scenario}")
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    sys.path.insert(0, sys.argv[4])
    import gateway_pb2 as pb  # noqa: E402

    main()
