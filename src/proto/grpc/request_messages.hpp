#pragma once
// The messages of a gRPC request body, read as they arrive (see request_messages). Here so
// that a decoder can hold them by value.

#include "lib/http/exchange.hpp"
#include "proto/grpc/framing.hpp"
#include "proto/grpc/status.hpp"
#include "proto/grpc/stream.hpp"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::grpc::detail {

inline constexpr std::size_t kMaxRead = 64u << 10;

class RequestMessages final : public MessageStream<Message>, private http::BodySink {
public:
  RequestMessages(std::unique_ptr<http::RequestBody> body, std::optional<std::size_t> limit,
                  Splitter splitter)
      : deframer_(limit, splitter), body_(std::move(body)) {
    body_->allow_silence(); // a stream's peer may send nothing for hours
  }

  boost::asio::awaitable<StreamItem<Message>> next() override {
    // A waiting read is woken by bytes it is given, not by bytes a sink took.
    if (sinking_) {
      body_->sink_to(nullptr);
      sinking_ = false;
    }
    std::optional<StreamItem<Message>> item;
    for (;;) {
      if (ready(item))
        co_return std::move(*item);
      // Ask only for what completes the current prefix or message: nothing is read ahead.
      auto chunk = co_await body_->read(wanted());
      absorb(chunk);
    }
  }

  std::optional<StreamItem<Message>> try_next() override {
    std::optional<StreamItem<Message>> item;
    for (;;) {
      if (ready(item))
        return item;
      // What the body kept goes to the deframer with one copy, as the sink's bytes do.
      if (sinking_ && leftover_.empty() && body_->feed_sink())
        continue;
      auto chunk = body_->try_read(wanted());
      if (!chunk)
        return item;
      absorb(*chunk);
    }
  }

  // A reader driven by arrivals has the bytes handed to the deframer as they come.
  bool on_ready(std::function<void()> hook) override {
    if (!body_->on_readable(std::move(hook)))
      return false;
    if (!sinking_)
      sinking_ = body_->sink_to(this);
    return true;
  }

private:
  // While a message waits to be taken nothing more is taken: the body keeps it, under flow
  // control.
  std::size_t accept(std::string_view bytes) override {
    return leftover_.empty() ? deframer_.feed(bytes) : 0;
  }

  // What the bytes in hand already give, put in `item`: a message (taken into the item, not
  // moved through the layers), the end, an error; false when more must be read.
  bool ready(std::optional<StreamItem<Message>>& item) {
    for (;;) {
      if (deframer_.has_message())
        return deframer_.take(item.emplace(std::in_place_type<Message>).message());
      if (deframer_.error())
        item.emplace(*deframer_.error());
      else if (failed_)
        item.emplace(*failed_);
      else if (ended_)
        item.emplace(EndOfStream{});
      if (item)
        return true;
      if (leftover_.empty())
        return false;
      const std::size_t used = deframer_.feed(leftover_);
      leftover_.erase(0, used);
    }
  }

  std::size_t wanted() const { return std::clamp<std::size_t>(deframer_.wanted(), 1, kMaxRead); }

  void absorb(http::BodyChunk& chunk);

  Deframer deframer_;
  std::string leftover_;
  std::unique_ptr<Status> failed_; // apart: it stays null for a stream that lives on
  bool sinking_ = false;
  bool ended_ = false;
  // Last, so that it goes first: a body drops its sink when it goes.
  std::unique_ptr<http::RequestBody> body_;
};

} // namespace ostrel::grpc::detail
