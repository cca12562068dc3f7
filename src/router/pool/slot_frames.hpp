#pragma once
// Frames that cross between threads together (a small request's head, body and end; what
// one read of a slot stream brought), held by pointer: a queue item moves the pointer, and
// each frame is moved in once and out once. Their room is held only while some are left,
// and goes back to a few spares of the thread: an idle slot holds none.

#include "proto/messages.hpp"

#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <memory>
#include <optional>

namespace ostrel::router::pool {

// Frames handed on together, in order.
class SlotFrames {
public:
  using List = boost::container::small_vector<proto::SlotFrame, 3>;

  SlotFrames() = default;
  SlotFrames(const SlotFrames& other);
  SlotFrames& operator=(const SlotFrames& other);
  SlotFrames(SlotFrames&& other) noexcept = default;
  SlotFrames& operator=(SlotFrames&& other) noexcept {
    if (this != &other) {
      clear();
      frames_ = std::move(other.frames_);
    }
    return *this;
  }
  ~SlotFrames() { clear(); }

  void push_back(proto::SlotFrame&& frame);
  bool empty() const { return !frames_ || frames_->empty(); }
  std::size_t size() const { return frames_ ? frames_->size() : 0; }
  proto::SlotFrame& operator[](std::size_t at) { return (*frames_)[at]; }
  const proto::SlotFrame& operator[](std::size_t at) const { return (*frames_)[at]; }
  proto::SlotFrame& front() { return (*frames_)[0]; }
  // Gives the room back.
  void clear();

  friend bool operator==(const SlotFrames& a, const SlotFrames& b);

private:
  std::unique_ptr<List> frames_;
};

// The frames of one item not yet handed out, taken in order.
class FrameBatch {
public:
  void reset(SlotFrames&& frames) {
    frames_ = std::move(frames);
    next_ = 0;
  }
  bool has_next() const { return next_ < frames_.size(); }
  // The next frame, for the caller to move from before pop(); null when none is left.
  proto::SlotFrame* next() { return has_next() ? &frames_[next_] : nullptr; }
  void pop() {
    if (++next_ == frames_.size())
      reset(SlotFrames());
  }
  // One return of one named result: the frame is moved once, not again on the way out.
  std::optional<proto::SlotFrame> take() {
    std::optional<proto::SlotFrame> taken;
    if (proto::SlotFrame* frame = next()) {
      taken.emplace(std::move(*frame));
      pop();
    }
    return taken;
  }

private:
  SlotFrames frames_;
  std::size_t next_ = 0;
};

} // namespace ostrel::router::pool
