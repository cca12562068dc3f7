"""gRPC peer for the gateway tests: runs one scenario against the server at argv[1] and
prints one JSON object with what it saw."""

import json
import sys

import grpc

import gateway_pb2

SLOT = "/ostrel.gateway.v1.RouterGateway/ConnectSlot"
SUPERVISOR = "/ostrel.gateway.v1.RouterGateway/ConnectSupervisor"
LIMIT = 327680


def frame_of_size(size):
    """A SlotFrame whose encoding is exactly `size` bytes."""
    frame = gateway_pb2.SlotFrame(request_id="r", data=b"")
    data = b"x" * (size - frame.ByteSize())
    for _ in range(8):
        frame = gateway_pb2.SlotFrame(request_id="r", data=data)
        if frame.ByteSize() == size:
            return frame
        data = data[: len(data) - (frame.ByteSize() - size)]
    raise RuntimeError("cannot size frame")


def slot_call(channel, path=SLOT, **kwargs):
    return channel.stream_stream(
        path,
        request_serializer=gateway_pb2.SlotFrame.SerializeToString,
        response_deserializer=gateway_pb2.SlotFrame.FromString,
        **kwargs,
    )


def outcome(call_fn):
    """Runs call_fn() -> list of responses; returns (responses, code name, details)."""
    try:
        responses = call_fn()
        return responses, "OK", ""
    except grpc.RpcError as error:
        return None, error.code().name, error.details()


def bidi(channel, count):
    frames = [gateway_pb2.SlotFrame(request_id=str(i), data=b"p" * (i % 97)) for i in range(count)]
    responses, code, details = outcome(lambda: list(slot_call(channel)(iter(frames))))
    ordered = responses is not None and [r.request_id for r in responses] == [
        f.request_id for f in frames
    ] and all(r.data == f.data for r, f in zip(responses, frames))
    return {"code": code, "details": details, "count": len(responses or []), "ordered": ordered}


def sized(channel, size):
    frame = frame_of_size(size)
    responses, code, details = outcome(lambda: list(slot_call(channel)(iter([frame]))))
    echoed = responses is not None and len(responses) == 1 and responses[0] == frame
    return {"code": code, "details": details, "echoed": echoed}


def with_mode(channel, mode, **kwargs):
    call = slot_call(channel, **kwargs)
    frames = [gateway_pb2.SlotFrame(request_id="a")]
    responses, code, details = outcome(
        lambda: list(call(iter(frames), metadata=(("x-test-mode", mode),)))
    )
    return {"code": code, "details": details, "count": len(responses or [])}


def gzip(channel):
    call = slot_call(channel)
    frames = [gateway_pb2.SlotFrame(request_id="z", data=b"y" * 1000)]
    responses, code, details = outcome(
        lambda: list(call(iter(frames), compression=grpc.Compression.Gzip))
    )
    return {"code": code, "details": details}


def unknown(channel, path):
    responses, code, details = outcome(
        lambda: list(slot_call(channel, path)(iter([gateway_pb2.SlotFrame(request_id="u")])))
    )
    return {"code": code, "details": details}


def supervisor(channel, count):
    call = channel.stream_stream(
        SUPERVISOR,
        request_serializer=gateway_pb2.SupervisorStatus.SerializeToString,
        response_deserializer=gateway_pb2.SupervisorAck.FromString,
    )
    statuses = [gateway_pb2.SupervisorStatus(node_id="node-%d" % i) for i in range(count)]
    responses, code, details = outcome(lambda: list(call(iter(statuses))))
    return {"code": code, "details": details, "count": len(responses or [])}


def cancel_midway(channel):
    """Receives the first reply, then cancels the call while the server's stream waits."""
    import threading

    release = threading.Event()

    def frames():
        yield gateway_pb2.SlotFrame(request_id="c")
        release.wait(10)

    call = slot_call(channel)(frames(), metadata=(("x-test-mode", "hang"),))
    first = next(call)
    call.cancel()
    release.set()
    return {"first": first.request_id, "code": call.code().name}


def main():
    target, scenario, *args = sys.argv[1:]
    with grpc.insecure_channel(target) as channel:
        grpc.channel_ready_future(channel).result(timeout=20)
        if scenario == "bidi":
            result = bidi(channel, int(args[0]))
        elif scenario == "sized":
            result = sized(channel, int(args[0]))
        elif scenario == "mode":
            result = with_mode(channel, args[0])
        elif scenario == "gzip":
            result = gzip(channel)
        elif scenario == "unknown":
            result = unknown(channel, args[0])
        elif scenario == "cancel":
            result = cancel_midway(channel)
        elif scenario == "supervisor":
            result = supervisor(channel, int(args[0]))
        else:
            raise SystemExit("unknown scenario " + scenario)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
