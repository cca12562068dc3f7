#pragma once
// Wire encoding of the gateway messages (proto3, package ostrel.gateway.v1).
//
// encode() appends one message to a buffer; it computes the length first and cannot
// fail. decode() reads one whole message (the body of one gRPC message) and returns
// either the message or the error text "failed to decode Protobuf message: ..." with
// the (message, field) path of the failure, innermost first. encode_framed() and
// decode_frame() are the allocation-lean forms that a data slot's stream uses.

#include "proto/messages.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::proto {

void encode(const SupervisorStatus& message, std::string& out);
void encode(const SupervisorAck& message, std::string& out);
void encode(const SlotFrame& message, std::string& out);
void encode(const SlotHello& message, std::string& out);
void encode(const RequestHead& message, std::string& out);
void encode(const ResponseHead& message, std::string& out);
void encode(const HttpHeader& message, std::string& out);
void encode(const Cancel& message, std::string& out);
void encode(const BodyEnd& message, std::string& out);
void encode(const SlotReady& message, std::string& out);

std::size_t encoded_size(const SupervisorStatus& message);
std::size_t encoded_size(const SupervisorAck& message);
std::size_t encoded_size(const SlotFrame& message);
std::size_t encoded_size(const SlotHello& message);
std::size_t encoded_size(const RequestHead& message);
std::size_t encoded_size(const ResponseHead& message);
std::size_t encoded_size(const HttpHeader& message);
std::size_t encoded_size(const Cancel& message);
std::size_t encoded_size(const BodyEnd& message);
std::size_t encoded_size(const SlotReady& message);

// The gRPC prefix of a message: the compression flag 0, then the length as a 4-byte
// big-endian number.
inline constexpr std::size_t FRAMED_PREFIX_SIZE = 5;

// Appends the message behind its gRPC prefix, in the one buffer: the prefix of
// encoded_size(message), then exactly what encode() appends. A caller that reuses `out`
// allocates only when a message outgrows it.
template <class M> void encode_framed(const M& message, std::string& out);

// Appends what precedes the chunk in encode_framed(SlotFrame{request_id, Data{chunk}}) for a
// chunk of `size` bytes: the prefix, the request_id field and the key and length of the
// data field. A writer sends this, then the chunk's own bytes, which are never copied.
void data_frame_header(std::string_view request_id, std::size_t size, std::string& out);

// Appends what precedes the chunk in encode(SlotFrame{request_id, Data{chunk}}) for a chunk of
// `size` bytes: the same fields, without the prefix.
void data_frame_fields(std::string_view request_id, std::size_t size, std::string& out);

// For a message of `length` bytes that begins with `first`: when it is a Data frame laid out
// as data_frame_fields() writes it (a valid request_id, then a chunk that runs to the end),
// the size of what precedes the chunk, so that a reader can keep the chunk apart; 0 when it
// is not; nothing while `first` is too short to tell.
std::optional<std::size_t> data_frame_head_size(std::string_view first, std::size_t length);

// The frame whose `head` data_frame_head_size() measured, with `chunk`, the rest of the
// message, as its Data bytes: decode<SlotFrame>(head + chunk) without joining them.
SlotFrame data_frame(std::string_view head, std::string&& chunk);

template <class T> struct Decoded {
  std::optional<T> value;
  std::string error;

  bool ok() const { return value.has_value(); }
};

template <class T> Decoded<T> decode(std::string_view bytes);

extern template Decoded<SupervisorStatus> decode<SupervisorStatus>(std::string_view);
extern template Decoded<SupervisorAck> decode<SupervisorAck>(std::string_view);
extern template Decoded<SlotFrame> decode<SlotFrame>(std::string_view);
extern template Decoded<SlotHello> decode<SlotHello>(std::string_view);
extern template Decoded<RequestHead> decode<RequestHead>(std::string_view);
extern template Decoded<ResponseHead> decode<ResponseHead>(std::string_view);
extern template Decoded<HttpHeader> decode<HttpHeader>(std::string_view);
extern template Decoded<Cancel> decode<Cancel>(std::string_view);
extern template Decoded<BodyEnd> decode<BodyEnd>(std::string_view);
extern template Decoded<SlotReady> decode<SlotReady>(std::string_view);

// decode<SlotFrame>(message), with the same value or error, from a message it takes over: a
// Data payload's bytes keep the message's own buffer instead of a copy of them. `message`
// is left as it was unless the payload is a non-empty Data chunk.
Decoded<SlotFrame> decode_frame(std::string&& message);

extern template void encode_framed<SupervisorStatus>(const SupervisorStatus&, std::string&);
extern template void encode_framed<SupervisorAck>(const SupervisorAck&, std::string&);
extern template void encode_framed<SlotFrame>(const SlotFrame&, std::string&);
extern template void encode_framed<SlotHello>(const SlotHello&, std::string&);
extern template void encode_framed<RequestHead>(const RequestHead&, std::string&);
extern template void encode_framed<ResponseHead>(const ResponseHead&, std::string&);
extern template void encode_framed<HttpHeader>(const HttpHeader&, std::string&);
extern template void encode_framed<Cancel>(const Cancel&, std::string&);
extern template void encode_framed<BodyEnd>(const BodyEnd&, std::string&);
extern template void encode_framed<SlotReady>(const SlotReady&, std::string&);

} // namespace ostrel::proto
