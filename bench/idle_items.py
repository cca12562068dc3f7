#!/usr/bin/env python3
"""Holds many idle items against a proxy and prints how much its resident memory grew.

  idle_items.py --port P --mode h1|h2|h2s --n N --pids "PID ..."

h1   N HTTP/1.1 keep-alive connections, each after one answered POST (GET for --path
     /health, which a router without nodes answers with 503)
h2   N cleartext HTTP/2 connections (prior knowledge), SETTINGS exchanged
h2s  N open HTTP/2 request streams, --streams per connection: POST /execute with
     the headers sent and the announced 100-byte body never sent (a stalled request)

Prints one line: "MODE ITEMS RSS_BEFORE_KIB RSS_AFTER_KIB KIB_PER_ITEM errors=E".
Everything is closed on exit; the run is bounded by --timeout.
"""
import argparse
import socket
import struct
import sys
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS, HEADERS = 4, 1
END_HEADERS, ACK = 0x4, 0x1


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass  # a worker that exited has no memory left
    return total


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(index, value):
    """HPACK literal without indexing, the name from the static table (index < 30)."""
    data = value.encode()
    name = bytes([index]) if index < 15 else bytes([15, index - 15])
    return name + bytes([len(data)]) + data


def post_block(authority, length):
    # :method POST (static 3), :scheme http (static 6), :path, :authority, content-length
    return b"\x83\x86" + literal(4, "/execute") + literal(1, authority) + literal(28, str(length))


def open_h1(host, port, path="/execute"):
    sock = socket.create_connection((host, port), timeout=5)
    if path == "/health":
        sock.sendall(b"GET /health HTTP/1.1\r\nHost: " + host.encode() + b"\r\n\r\n")
    else:
        sock.sendall(b"POST " + path.encode() + b" HTTP/1.1\r\nHost: " + host.encode() +
                     b"\r\nContent-Type: application/octet-stream\r\nContent-Length: 2\r\n\r\nhi")
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = sock.recv(65536)
        if not chunk:
            raise OSError("closed before answering")
        answer += chunk
    # /health of a router without nodes answers 503, keeping the connection
    if not answer.startswith(b"HTTP/1.1 200") and not (path == "/health" and answer.startswith(b"HTTP/1.1 ")):
        raise OSError("answered " + answer[:20].decode(errors="replace"))
    return sock


def open_h2(host, port, streams=0):
    sock = socket.create_connection((host, port), timeout=5)
    sock.sendall(PREFACE + frame(SETTINGS, 0, 0))
    got = b""
    while len(got) < 9:
        chunk = sock.recv(65536)
        if not chunk:
            break
        got += chunk
    if len(got) < 9 or got[3] != SETTINGS:
        raise OSError("no SETTINGS")
    out = frame(SETTINGS, ACK, 0)
    block = post_block(f"{host}:{port}", 100)
    for i in range(streams):
        out += frame(HEADERS, END_HEADERS, 1 + 2 * i, block)
    sock.sendall(out)
    return sock


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--mode", choices=["h1", "h2", "h2s"], required=True)
    ap.add_argument("--n", type=int, default=8000)
    ap.add_argument("--streams", type=int, default=50)
    ap.add_argument("--path", default="/execute", help="h1: the request each connection makes")
    ap.add_argument("--pids", required=True)
    ap.add_argument("--settle", type=float, default=1.0)
    ap.add_argument("--timeout", type=float, default=40.0)
    args = ap.parse_args()
    pids = [int(p) for p in args.pids.split()]
    deadline = time.time() + args.timeout
    before = rss_kib(pids)
    socks, items, errors = [], 0, 0
    try:
        while items < args.n and time.time() < deadline and errors <= 50:
            try:
                if args.mode == "h1":
                    socks.append(open_h1(args.host, args.port, args.path))
                    items += 1
                elif args.mode == "h2":
                    socks.append(open_h2(args.host, args.port))
                    items += 1
                else:
                    k = min(args.streams, args.n - items)
                    socks.append(open_h2(args.host, args.port, k))
                    items += k
            except OSError:
                errors += 1
        time.sleep(args.settle)
        after = rss_kib(pids)
    finally:
        for sock in socks:
            sock.close()
    per = f"{(after - before) / items:.2f}" if items else "NA"
    print(f"{args.mode} {items} {before} {after} {per} errors={errors}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
