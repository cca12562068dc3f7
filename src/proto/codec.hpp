#pragma once
// Wire encoding of the gateway messages (proto3, package ostrel.gateway.v1).
//
// encode() appends one message to a buffer; it computes the length first and cannot
// fail. decode() reads one whole message (the body of one gRPC message) and returns
// either the message or the error text "failed to decode Protobuf message: ..." with
// the (message, field) path of the failure, innermost first.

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

} // namespace ostrel::proto
