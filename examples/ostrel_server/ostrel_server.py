#!/usr/bin/python3
"""A stand-in Ostrel Server for tests, the demo and trying the system by hand.

It serves GET /internal/worker-status on OSTREL_SERVER_HOST:OSTREL_SERVER_PORT and opens
data slots (ConnectSlot streams) to OSTREL_ROUTER_ENDPOINT as node OSTREL_NODE_ID. Each
tunnelled request is echoed back by default; request headers steer other behaviour (see
README.md next to this file).
"""

import argparse
import hashlib
import http.server
import json
import os
import queue
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

MAX_DATA_FRAME_BYTES = 262144
CONNECT_SLOT = "/ostrel.gateway.v1.RouterGateway/ConnectSlot"
HERE = os.path.dirname(os.path.abspath(__file__))


def log(*parts):
    print("ostrel_server:", *parts, file=sys.stderr, flush=True)


def load_proto_module(proto_dir):
    """Imports gateway_pb2, generating it with protoc when no directory is given."""
    if not proto_dir:
        source = os.path.normpath(os.path.join(HERE, "..", "..", "proto", "gateway.proto"))
        with open(source, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()[:16]
        proto_dir = os.path.join(tempfile.gettempdir(), f"ostrel-py-proto-{digest}")
        if not os.path.exists(os.path.join(proto_dir, "gateway_pb2.py")):
            staging = tempfile.mkdtemp(prefix="ostrel-py-proto-")
            subprocess.run(["protoc", f"--proto_path={os.path.dirname(source)}",
                            f"--python_out={staging}", source], check=True)
            try:
                os.rename(staging, proto_dir)
            except OSError:
                pass  # another process won the race; its copy is the same
    sys.path.insert(0, proto_dir)
    import gateway_pb2  # noqa: E402
    return gateway_pb2


def parse_pairs(items):
    pairs = {}
    for item in items or []:
        key, _, value = item.partition("=")
        pairs[key] = value
    return pairs


class Server:
    def __init__(self, args, pb):
        self.args = args
        self.pb = pb
        self.instance_id = args.instance_id or str(uuid.uuid4())
        self.stopping = threading.Event()
        self.busy = 0
        self.lock = threading.Lock()
        self.calls = set()

    # Health endpoint -------------------------------------------------------------------

    def health_document(self):
        with self.lock:
            busy = min(self.busy, self.args.workers)
        return {
            "status": self.args.health_status,
            "instance_id": self.instance_id,
            "worker_count": self.args.workers,
            "busy_workers": busy,
            "target": parse_pairs(self.args.target),
            "versions": parse_pairs(self.args.version),
        }

    def serve_health(self, host, port):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path.split("?")[0] != "/internal/worker-status":
                    self.send_error(404)
                    return
                body = json.dumps(server.health_document()).encode()
                self.send_response(200)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *_):
                pass

        family = socket.AF_INET6 if ":" in host else socket.AF_INET

        class HealthServer(http.server.ThreadingHTTPServer):
            address_family = family
            daemon_threads = True

        httpd = HealthServer((host, port), Handler)
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        return httpd

    # Data slots ---------------------------------------------------------------------------

    def channel(self):
        import grpc
        endpoint = self.args.router_endpoint
        options = [("grpc.max_receive_message_length", 4 * 1024 * 1024)]
        if endpoint.startswith("https://"):
            ca = None
            ca_file = os.environ.get("OSTREL_TEST_CA_FILE")
            if ca_file:
                with open(ca_file, "rb") as f:
                    ca = f.read()
            return grpc.secure_channel(endpoint[len("https://"):].rstrip("/"),
                                       grpc.ssl_channel_credentials(root_certificates=ca), options)
        return grpc.insecure_channel(endpoint.removeprefix("http://").rstrip("/"), options)

    def run_slot(self, channel, slot_id):
        call = channel.stream_stream(CONNECT_SLOT,
                                     request_serializer=lambda m: m.SerializeToString(),
                                     response_deserializer=self.pb.SlotFrame.FromString)
        metadata = []
        if self.args.node_token:
            metadata.append(("authorization", "Bearer " + self.args.node_token))
        delay = 0.2
        while not self.stopping.is_set():
            served = False
            try:
                served = self.serve_one_stream(call, metadata, slot_id)
            except Exception as error:  # the stream failed or was refused: open a new one
                if not self.stopping.is_set():
                    log(f"slot {slot_id} ended: {describe(error)}")
            if served:
                delay = 0.2
            if self.stopping.wait(delay):
                return
            delay = min(delay * 2, 2.0)

    def serve_one_stream(self, call, metadata, slot_id):
        # Bounded, so a router that stops taking our frames stops us reading its frames.
        outbound = queue.Queue(maxsize=4)
        closed = threading.Event()

        def frames():
            while not closed.is_set():
                try:
                    frame = outbound.get(timeout=0.5)
                except queue.Empty:
                    continue
                if frame is None:
                    return
                yield frame

        hello = self.pb.SlotFrame(hello=self.pb.SlotHello(
            node_id=self.args.node_id, server_instance_id=self.instance_id, slot_id=slot_id,
            protocol_version=1))
        outbound.put(hello)
        request = None
        last_id = None
        responses = call(frames(), metadata=metadata)

        def put(frame):
            while True:
                try:
                    outbound.put(frame, timeout=0.5)
                    return
                except queue.Full:
                    if not responses.is_active():
                        raise RuntimeError("data stream closed")

        with self.lock:
            self.calls.add(responses)
        try:
            first = next(responses)
            if first.WhichOneof("payload") != "ready":
                raise RuntimeError("router did not acknowledge the slot")
            ready = True
            for frame in responses:
                kind = frame.WhichOneof("payload")
                if kind == "cancel" and frame.request_id in (last_id, getattr(request, "request_id", None)):
                    # Also after the request's end frame: the answer may still be streaming.
                    log(f"cancel request_id={frame.request_id} reason={frame.cancel.reason}")
                    if request is not None:
                        request.finish_busy()
                    request = None
                elif kind == "request_head":
                    last_id = frame.request_id
                    request = Request(self, frame.request_id, frame.request_head, put)
                    if not request.start():
                        responses.cancel()
                        return ready
                elif request is None or frame.request_id != request.request_id:
                    log(f"unexpected {kind} frame on slot {slot_id} request_id={frame.request_id}")
                elif kind == "data":
                    if not request.on_data(frame.data):
                        responses.cancel()
                        return ready
                elif kind == "end":
                    request.on_end()
                    request = None
            return ready
        finally:
            closed.set()
            if request is not None:
                request.finish_busy()
            with self.lock:
                self.calls.discard(responses)

    def stop(self):
        self.stopping.set()
        with self.lock:
            calls = list(self.calls)
        for call in calls:
            call.cancel()


class Request:
    """One tunnelled request on a slot, driven by the frames the router sends."""

    def __init__(self, server, request_id, head, put):
        self.server = server
        self.pb = server.pb
        self.request_id = request_id
        self.put = put
        self.headers = [(h.name.decode("latin-1").lower(), h.value) for h in head.headers]
        self.declared = head.content_length if head.HasField("content_length") else None
        self.received = 0
        self.digest = hashlib.sha256()
        self.generated = None
        self.answered = False
        self.pending_head = None
        self.frames = 0
        self.largest_frame = 0
        self.busy = True
        with server.lock:
            server.busy += 1

    def header(self, name):
        for key, value in self.headers:
            if key == name:
                return value.decode("latin-1")
        return None

    def send(self, **payload):
        self.put(self.pb.SlotFrame(request_id=self.request_id, **payload))

    def start(self):
        delay = self.header("x-test-delay-ms")
        if delay:
            time.sleep(int(delay) / 1000.0)
        abort = self.header("x-test-abort")
        if abort == "head":
            return False
        status = int(self.header("x-test-status") or 200)
        headers = [self.pb.HttpHeader(name=b"content-type", value=b"application/octet-stream")]
        if self.declared is not None:
            headers.append(self.pb.HttpHeader(name=b"x-declared-length",
                                              value=str(self.declared).encode()))
        for key, value in self.headers:
            if key.startswith("x-echo-") or key in ("x-ostrel-node", "x-request-id"):
                headers.append(self.pb.HttpHeader(name=b"x-seen-" + key.encode(), value=value))
        if self.header("x-test-echo-headers"):
            seen = [[key, value.decode("latin-1")] for key, value in self.headers]
            headers.append(self.pb.HttpHeader(name=b"x-seen-headers",
                                              value=json.dumps(seen).encode("latin-1")))
        if self.header("x-test-response-bytes") is not None:
            self.generated = int(self.header("x-test-response-bytes"))
        self.chunk = int(self.header("x-test-chunk-bytes") or MAX_DATA_FRAME_BYTES)
        self.chunk = max(1, min(self.chunk, MAX_DATA_FRAME_BYTES))
        head = self.pb.ResponseHead(status=status, headers=headers)
        if self.header("x-test-head-after-body"):
            # Nothing back until the request body ended (and then no echo).
            self.pending_head = head
            return True
        self.send(response_head=head)
        if self.header("x-test-early"):
            # The whole answer before the request body: the router must not reuse the slot.
            self.send(end=self.pb.BodyEnd())
            self.answered = True
        return True

    def on_data(self, data):
        self.received += len(data)
        self.frames += 1
        self.largest_frame = max(self.largest_frame, len(data))
        self.digest.update(data)
        if self.header("x-test-abort") == "body":
            self.send(data=data[:1] or b"x")
            return False
        if self.generated is None and not self.answered and self.pending_head is None:
            for offset in range(0, len(data), self.chunk):
                self.send(data=data[offset:offset + self.chunk])
        return True

    def on_end(self):
        if self.pending_head is not None:
            self.send(response_head=self.pending_head)
        if self.answered:
            pass
        elif self.generated is not None:
            pattern = bytes(range(256)) * (self.chunk // 256 + 1)
            remaining = self.generated
            while remaining > 0:
                piece = min(remaining, self.chunk)
                self.send(data=pattern[:piece])
                remaining -= piece
        if not self.answered:
            self.send(end=self.pb.BodyEnd())
        if self.header("x-test-log-body"):
            log(f"request request_id={self.request_id} bytes={self.received} "
                f"sha256={self.digest.hexdigest()} frames={self.frames} "
                f"largest_frame={self.largest_frame}")
        self.finish_busy()

    def finish_busy(self):
        if self.busy:
            self.busy = False
            with self.server.lock:
                self.server.busy -= 1


def describe(error):
    details = getattr(error, "details", None)
    code = getattr(error, "code", None)
    if callable(details) and callable(code):
        return f"{code()} {details()}"
    return str(error)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--slots", type=int, default=int(os.environ.get("OSTREL_TEST_SLOTS", 4)))
    parser.add_argument("--workers", type=int, default=None,
                        help="worker_count in the health answer (default: the slot count)")
    parser.add_argument("--target", action="append", help="KEY=VALUE for the target map")
    parser.add_argument("--version", action="append", help="KEY=VALUE for the versions map")
    parser.add_argument("--health-status", default="ok")
    parser.add_argument("--instance-id", default=None)
    parser.add_argument("--proto-dir", default=os.environ.get("OSTREL_PY_PROTO_DIR"))
    args = parser.parse_args()
    if args.workers is None:
        args.workers = max(args.slots, 1)
    args.host = os.environ.get("OSTREL_SERVER_HOST", "127.0.0.1")
    args.port = int(os.environ.get("OSTREL_SERVER_PORT", "0"))
    args.router_endpoint = os.environ.get("OSTREL_ROUTER_ENDPOINT", "")
    args.node_id = os.environ.get("OSTREL_NODE_ID", "")
    args.node_token = os.environ.get("OSTREL_NODE_TOKEN")

    pb = load_proto_module(args.proto_dir)
    server = Server(args, pb)
    httpd = server.serve_health(args.host, args.port)
    log(f"listening on {args.host}:{httpd.server_address[1]} instance_id={server.instance_id}")

    done = threading.Event()

    def on_signal(*_):
        done.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    threads = []
    if args.router_endpoint and args.node_id and args.slots > 0:
        channel = server.channel()
        for index in range(args.slots):
            thread = threading.Thread(target=server.run_slot, args=(channel, f"slot-{index}"),
                                      daemon=True)
            thread.start()
            threads.append(thread)
    while not done.wait(0.5):
        pass
    server.stop()
    httpd.shutdown()
    for thread in threads:
        thread.join(timeout=2)
    log("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
