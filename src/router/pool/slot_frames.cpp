/*
 * Allocates a frame list only when the first frame is pushed. new_list reuses a thread's spare
 * list before allocating, and clear empties the list and hands it back, so an empty SlotFrames
 * holds no storage.
 */
#include "router/pool/slot_frames.hpp"

#include "lib/thread_spares.hpp"

namespace ostrel::router::pool {

namespace {

// Enough for the batches one thread has in hand at once.
struct BatchTag;
using SpareBatches = lib::ThreadSpares<std::unique_ptr<SlotFrames::List>, 8, BatchTag>;

std::unique_ptr<SlotFrames::List> new_list() {
  if (auto spare = SpareBatches::take())
    return std::move(*spare);
  return std::make_unique<SlotFrames::List>();
}

} // namespace

SlotFrames::SlotFrames(const SlotFrames& other) {
  if (other.empty())
    return;
  // An empty source is not copied above, so an empty copy holds no list either.
  frames_ = new_list();
  *frames_ = *other.frames_;
}

SlotFrames& SlotFrames::operator=(const SlotFrames& other) {
  // Builds a copy and then move-assigns it, which clears and returns the old list first.
  if (this != &other)
    *this = SlotFrames(other);
  return *this;
}

void SlotFrames::push_back(proto::SlotFrame&& frame) {
  if (!frames_)
    frames_ = new_list();
  frames_->push_back(std::move(frame));
}

void SlotFrames::clear() {
  if (!frames_)
    return;
  // The list is emptied before it is given back, so a spare list holds no frames.
  frames_->clear();
  SpareBatches::give(std::move(frames_));
  // frames_ is left null whether or not give took ownership of the pointer.
  frames_.reset();
}

bool operator==(const SlotFrames& a, const SlotFrames& b) {
  // An unallocated SlotFrames and an allocated empty one both have size 0, so they compare equal.
  if (a.size() != b.size())
    return false;
  for (std::size_t at = 0; at < a.size(); ++at)
    if (!(a[at] == b[at]))
      return false;
  return true;
}

} // namespace ostrel::router::pool
