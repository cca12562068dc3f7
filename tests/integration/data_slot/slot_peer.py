"""An Ostrel Server's data slots, played with grpcio against the router's ConnectSlot.

Usage: slot_peer.py <proto dir> <port> <token or -> <scenario> [args...]

Prints one JSON object per line on stdout; reads coordination lines from stdin.
Every call carries a deadline, so that nothing here waits without bound.
"""

import json
import queue
import sys
import threading

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
import gateway_pb2 as pb  # noqa: E402

PORT = sys.argv[2]
TOKEN = None if sys.argv[3] == "-" else sys.argv[3]
SCENARIO = sys.argv[4]
ARGS = sys.argv[5:]
PATH = "/ostrel.gateway.v1.RouterGateway/ConnectSlot"
DEADLINE = 30


def say(**fields):
    print(json.dumps(fields, sort_keys=True), flush=True)


def wait_for(word):
    line = sys.stdin.readline().strip()
    if line != word:
        raise SystemExit(f"expected {word!r} on stdin, got {line!r}")


def metadata(token=None):
    token = TOKEN if token is None else token
    return [("authorization", "Bearer " + token)] if token else []


def hello(node="n1", instance="instance-1", slot="s1", version=1, request_id=""):
    return pb.SlotFrame(
        request_id=request_id,
        hello=pb.SlotHello(node_id=node, server_instance_id=instance, slot_id=slot,
                           protocol_version=version))


class Slot:
    """One ConnectSlot stream: frames are queued for sending, answers read as raw bytes."""

    def __init__(self, channel, md):
        self.outbox = queue.Queue()
        method = channel.stream_stream(PATH, request_serializer=lambda m: m.SerializeToString(),
                                       response_deserializer=lambda b: b)
        self.call = method(self._requests(), metadata=md, timeout=DEADLINE)

    def _requests(self):
        while True:
            item = self.outbox.get()
            if item is None:
                return
            if callable(item):
                item()  # reached once what came before it has been written
                continue
            yield item

    def send(self, frame):
        self.outbox.put(frame)

    def close_send(self):
        self.outbox.put(None)

    def next_raw(self):
        """The next message's bytes, or None once the call has ended."""
        try:
            return next(self.call)
        except StopIteration:
            return None
        except grpc.RpcError:
            return None

    def next_frame(self):
        raw = self.next_raw()
        return None if raw is None else pb.SlotFrame.FromString(raw)

    def outcome(self):
        """Reads to the end; the call's final code and details and what came before."""
        frames = []
        while True:
            raw = self.next_raw()
            if raw is None:
                break
            frames.append(raw.hex())
        return {"code": self.call.code().value[0], "details": self.call.details() or "",
                "frames": frames}


def refusals(channel):
    good = hello()
    cases = [
        ("missing token", [good], []),
        ("wrong token", [good], [("authorization", "Bearer wrong")]),
        ("lower-case bearer", [good], [("authorization", "bearer " + (TOKEN or ""))]),
        ("request id and version 2", [hello(version=2, request_id="r1")], None),
        ("request head first", [pb.SlotFrame(request_head=pb.RequestHead())], None),
        ("no payload", [pb.SlotFrame()], None),
        ("version 2", [hello(version=2)], None),
        ("bad node and empty slot", [hello(node="bad id", slot="")], None),
        ("empty instance", [hello(instance="")], None),
        ("empty slot", [hello(slot="")], None),
        ("ended before hello", [], None),
    ]
    for name, frames, md in cases:
        slot = Slot(channel, metadata() if md is None else md)
        for frame in frames:
            slot.send(frame)
        slot.close_send()
        say(case=name, **slot.outcome())


def silence(channel):
    slot = Slot(channel, metadata())
    say(case="silence", **slot.outcome())
    slot.close_send()


def lifecycle(channel):
    # Registered: the ready frame comes first.
    first = Slot(channel, metadata())
    first.send(hello(slot="s1"))
    say(step="first ready", frame=first.next_raw().hex())
    # The same slot identifier while the first is connected.
    duplicate = Slot(channel, metadata())
    duplicate.send(hello(slot="s1"))
    say(step="duplicate", **duplicate.outcome())
    duplicate.close_send()
    # The first ends its stream: its slot is removed and its response ends.
    first.close_send()
    say(step="first closed", **first.outcome())
    # Accepted again once the first has gone.
    again = Slot(channel, metadata())
    again.send(hello(slot="s1"))
    say(step="again ready", frame=again.next_raw().hex())
    # A second hello ends the stream.
    again.send(hello(slot="s1"))
    say(step="second hello", **again.outcome())
    again.close_send()


def other_instance(channel):
    # The node took the first slot's instance; a slot of another instance is refused.
    first = Slot(channel, metadata())
    first.send(hello(node="n4", instance="instance-a", slot="s1"))
    say(step="first ready", frame=first.next_raw().hex())
    other = Slot(channel, metadata())
    other.send(hello(node="n4", instance="instance-b", slot="s2"))
    say(step="other instance", **other.outcome())
    other.close_send()
    first.close_send()
    say(step="first closed", **first.outcome())


def instance_change(channel):
    slots = []
    for slot_id in ("s1", "s2"):
        slot = Slot(channel, metadata())
        slot.send(hello(node="n2", instance="instance-a", slot=slot_id))
        raw = slot.next_raw()
        say(step="ready", slot=slot_id, frame=raw.hex() if raw else None)
        slots.append(slot)
    wait_for("go")
    for slot_id, slot in zip(("s1", "s2"), slots):
        say(step="ended", slot=slot_id, **slot.outcome())
        slot.close_send()


def echo(channel):
    """Serves requests: echoes each body back; reports every Cancel."""
    node, instance, slot_id = ARGS
    slot = Slot(channel, metadata())
    slot.send(hello(node=node, instance=instance, slot=slot_id))
    say(step="ready", frame=slot.next_raw().hex())
    body = {}
    while True:
        frame = slot.next_frame()
        if frame is None:
            break
        kind = frame.WhichOneof("payload")
        rid = frame.request_id
        if kind == "request_head":
            body[rid] = b""
            say(step="request head", request_id=rid,
                headers=[[h.name.decode(), h.value.decode()] for h in frame.request_head.headers],
                content_length=frame.request_head.content_length
                if frame.request_head.HasField("content_length") else None)
        elif kind == "data":
            body[rid] = body.get(rid, b"") + frame.data
            say(step="data", request_id=rid, size=len(frame.data))
        elif kind == "end":
            say(step="request end", request_id=rid)
            slot.send(pb.SlotFrame(request_id=rid, response_head=pb.ResponseHead(
                status=200, headers=[pb.HttpHeader(name=b"x-echo", value=b"yes")])))
            slot.send(pb.SlotFrame(request_id=rid, data=body.pop(rid, b"")))
            slot.send(pb.SlotFrame(request_id=rid, end=pb.BodyEnd()))
        elif kind == "cancel":
            say(step="cancel", request_id=rid, reason=frame.cancel.reason)
        else:
            say(step="unexpected", kind=kind)
    say(step="ended", code=slot.call.code().value[0], details=slot.call.details() or "")
    slot.close_send()


def flood(channel):
    """Answers the first request, after its head, with more than the router takes in while
    nobody reads it, reading nothing until all of it is written; then reads to the end."""
    node, instance, slot_id, pieces = ARGS
    slot = Slot(channel, metadata())
    slot.send(hello(node=node, instance=instance, slot=slot_id))
    say(step="ready", frame=slot.next_raw().hex())
    rid = slot.next_frame().request_id
    say(step="request head", request_id=rid)
    slot.send(pb.SlotFrame(request_id=rid, response_head=pb.ResponseHead(status=200)))
    for _ in range(int(pieces)):
        slot.send(pb.SlotFrame(request_id=rid, data=bytes(262144)))
    written = threading.Event()
    slot.send(written.set)
    say(step="written" if written.wait(DEADLINE) else "still writing")
    frames = []
    while True:
        frame = slot.next_frame()
        if frame is None:
            break
        frames.append(frame.WhichOneof("payload"))
    say(step="ended", frames=frames, code=slot.call.code().value[0],
        details=slot.call.details() or "")
    slot.close_send()


def main():
    # Flooding, the window toward this peer grows only as it reads, as many clients' do.
    options = [("grpc.http2.bdp_probe", 0)] if SCENARIO == "flood" else []
    with grpc.insecure_channel(f"127.0.0.1:{PORT}", options=options) as channel:
        grpc.channel_ready_future(channel).result(timeout=DEADLINE)
        {"refusals": refusals, "silence": silence, "lifecycle": lifecycle,
         "other_instance": other_instance, "instance_change": instance_change,
         "echo": echo, "flood": flood}[SCENARIO](channel)
    say(step="done")


if __name__ == "__main__":
    main()
