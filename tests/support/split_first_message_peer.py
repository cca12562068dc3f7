"""A gateway call written frame by frame over a plain socket: its first message (a
ConnectSlot hello, or a ConnectSupervisor status) follows the head in two DATA frames, and
head and pieces reach the router in separate reads (a PING answered in between), which
grpcio cannot be made to do.

Usage: split_first_message_peer.py <proto dir> <port> <token> [slot|supervisor]

Prints one JSON object per line; waits for "go" on stdin before the second piece, and for
another line before it closes.
"""

import json
import socket
import struct
import sys

sys.path.insert(0, sys.argv[1])

import gateway_pb2 as pb  # noqa: E402

PORT = int(sys.argv[2])
TOKEN = sys.argv[3]
KIND = sys.argv[4] if len(sys.argv) > 4 else "slot"
DATA, HEADERS, SETTINGS, PING, GOAWAY = 0x0, 0x1, 0x4, 0x6, 0x7
END_HEADERS, ACK = 0x4, 0x1


def say(**fields):
    print(json.dumps(fields, sort_keys=True), flush=True)


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


def literal(name, value):
    """A header field without indexing, with a literal name: no HPACK table involved."""
    def text(s):
        raw = s.encode()
        assert len(raw) < 127
        return bytes([len(raw)]) + raw
    return b"\x00" + text(name) + text(value)


class Peer:
    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=20)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def read_frame(self):
        while True:
            if len(self.buffer) >= 9:
                length = int.from_bytes(self.buffer[:3], "big")
                if len(self.buffer) >= 9 + length:
                    head, self.buffer = self.buffer[:9 + length], self.buffer[9 + length:]
                    stream = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
                    return head[3], head[4], stream, head[9:]
            chunk = self.sock.recv(65536)
            if not chunk:
                raise SystemExit("connection closed by the router")
            self.buffer += chunk

    def until(self, wanted):
        """Reads frames, acknowledging the router's settings, until one of kind `wanted`."""
        while True:
            kind, flags, stream, payload = self.read_frame()
            if kind == SETTINGS and not flags & ACK:
                self.send(frame(SETTINGS, ACK, 0))
            elif kind == GOAWAY:
                raise SystemExit("GOAWAY from the router")
            elif kind == wanted and not (kind == PING and not flags & ACK):
                return flags, stream, payload


def first_message():
    """The call's path and its first message."""
    if KIND == "supervisor":
        status = pb.SupervisorStatus(node_id="n1", server_healthy=True,
                                     supervisor_instance_id="supervisor-1",
                                     server_instance_id="server-1", worker_count=4,
                                     busy_workers=1, health_age_millis=10)
        return "/ostrel.gateway.v1.RouterGateway/ConnectSupervisor", status
    hello = pb.SlotFrame(hello=pb.SlotHello(node_id="n1", server_instance_id="instance-1",
                                            slot_id="s1", protocol_version=1))
    return "/ostrel.gateway.v1.RouterGateway/ConnectSlot", hello


def main():
    path, first = first_message()
    body = first.SerializeToString()
    message = b"\x00" + struct.pack(">I", len(body)) + body
    fields = b"".join([
        literal(":method", "POST"), literal(":scheme", "http"), literal(":path", path),
        literal(":authority", f"127.0.0.1:{PORT}"), literal("content-type", "application/grpc"),
        literal("te", "trailers"), literal("authorization", "Bearer " + TOKEN)])
    peer = Peer()
    peer.send(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0))
    # The head alone first, so that the router waits for the message before any of it comes;
    # then the prefix and part of the message. Each PING's answer says the router has read
    # what came before it.
    peer.send(frame(HEADERS, END_HEADERS, 1, fields) + frame(PING, 0, 0, b"headonly"))
    peer.until(PING)
    cut = 8
    peer.send(frame(DATA, 0, 1, message[:cut]) + frame(PING, 0, 0, b"firstcut"))
    peer.until(PING)
    say(step="first piece read")
    line = sys.stdin.readline().strip()
    if line != "go":
        raise SystemExit(f"expected go on stdin, got {line!r}")
    peer.send(frame(DATA, 0, 1, message[cut:]))
    _, _, payload = peer.until(DATA)
    say(step="answer", frame=payload[5:].hex())
    # The stream stays open until the test has looked at the slot.
    sys.stdin.readline()


if __name__ == "__main__":
    main()
