#pragma once
// The request id that every frame of a request carries. Ids as the router makes them (36
// characters) are held inline, so that each frame's copy, and each decoded one, costs no
// allocation; a longer id from a peer goes to the heap.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ostrel::proto {

class RequestId {
public:
  RequestId() = default;
  RequestId(std::string_view text) { set(text); }
  RequestId(const std::string& text) : RequestId(std::string_view(text)) {}
  RequestId(const char* text) : RequestId(std::string_view(text)) {}
  RequestId(const RequestId& other) : RequestId(other.view()) {}
  RequestId(RequestId&& other) noexcept { take(other); }
  RequestId& operator=(const RequestId& other) {
    if (this != &other)
      assign(other.view());
    return *this;
  }
  RequestId& operator=(RequestId&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~RequestId() { release(); }

  void assign(std::string_view text) {
    release();
    set(text);
  }

  std::string_view view() const { return {data(), size_}; }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  const char* data() const { return on_heap() ? heap_ : bytes_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  friend bool operator==(const RequestId& a, const RequestId& b) { return a.view() == b.view(); }
  friend bool operator==(const RequestId& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const RequestId& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const RequestId& a, const char* b) { return a.view() == b; }

private:
  static constexpr std::size_t kInline = 40;

  bool on_heap() const { return size_ > kInline; }
  void set(std::string_view text) {
    size_ = static_cast<std::uint32_t>(text.size());
    char* into = bytes_;
    if (on_heap()) {
      heap_ = new char[text.size()];
      into = heap_;
    }
    if (!text.empty())
      std::memcpy(into, text.data(), text.size());
  }
  void take(RequestId& other) {
    // The whole inline area, whatever it holds: a fixed-size copy is a few moves.
    std::memcpy(bytes_, other.bytes_, kInline);
    size_ = other.size_;
    other.size_ = 0;
  }
  void release() {
    if (on_heap())
      delete[] heap_;
    size_ = 0;
  }

  union {
    char bytes_[kInline] = {};
    char* heap_;
  };
  std::uint32_t size_ = 0;
};

} // namespace ostrel::proto
