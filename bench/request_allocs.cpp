// ostrel_bench_request_allocs: heap allocations per call of the per-request header rules and
// codec steps, counted by replacing operator new in this program alone. A realistic small
// request: 8 client headers, 4 response headers, a 100-byte body. Run by hand; no timing.

#include "headers/forwarded.hpp"
#include "proto/codec.hpp"
#include "proto/grpc/framing.hpp"
#include "router/http/request_head.hpp"
#include "router/http/response_head.hpp"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {
std::size_t allocations = 0;
std::size_t allocated_bytes = 0;
} // namespace

void* operator new(std::size_t size) {
  ++allocations;
  allocated_bytes += size;
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace ostrel;
constexpr int CALLS = 100'000;
const std::string REQUEST_ID = "6f1d1c7e-5d2a-4c1b-9a3e-2f7b8c9d0e1f";

http::Headers client_headers() {
  return {{"host", "router.internal:8080"},
          {"user-agent", "python-requests/2.31.0 (linux; x86_64)"},
          {"accept", "application/json, text/plain, */*"},
          {"accept-encoding", "gzip, deflate"},
          {"content-type", "application/json; charset=utf-8"},
          {"content-length", "100"},
          {"authorization", "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0"},
          {"x-trace-id", "4bf92f3577b34da6a3ce929d0e0e4736"}};
}

ostrel::http::Headers server_headers() {
  return {{"Content-Type", "application/json; charset=utf-8"},
          {"X-Worker", "w-3"},
          {"Date", "Wed, 16 Dec 2026 22:03:24 GMT"},
          {"Cache-Control", "no-store, max-age=0"}};
}

// Inputs that a call consumes are built before counting starts.
template <class F> void measure(const char* what, F&& call) {
  allocations = allocated_bytes = 0;
  for (int i = 0; i < CALLS; ++i)
    call(i);
  std::printf("%-44s %6.2f allocations %8.1f bytes\n", what, double(allocations) / CALLS,
              double(allocated_bytes) / CALLS);
}

} // namespace

int main() {
  const http::Headers client = client_headers();
  std::size_t sink = 0;
  measure("forwarded (8 client headers, copied)", [&](int) {
    sink += headers::forwarded(client, headers::REQUEST_STRIPPED_HEADERS).size();
  });
  measure("request_head (from const headers)",
          [&](int) { sink += router::http::request_head(client, REQUEST_ID, 100).headers.size(); });
  {
    std::vector<http::Headers> owned(CALLS, client);
    measure("request_head (from moved headers)", [&](int i) {
      sink += router::http::request_head(std::move(owned[i]), REQUEST_ID, 100).headers.size();
    });
  }
  {
    std::vector<proto::SlotFrame> frames(
        CALLS, proto::SlotFrame{REQUEST_ID, proto::ResponseHead{200, server_headers()}});
    measure("decode_response_head (4 headers)", [&](int i) {
      sink += router::http::decode_response_head(std::move(frames[i])).index();
    });
  }
  proto::RequestHead head = router::http::request_head(client, REQUEST_ID, 100);
  const proto::SlotFrame head_frame{REQUEST_ID, std::move(head)};
  std::string buffer;
  measure("encode_framed RequestHead (reused buffer)", [&](int) {
    buffer.clear();
    proto::encode_framed(head_frame, buffer);
    sink += buffer.size();
  });
  measure("data_frame_header (reused buffer)", [&](int) {
    buffer.clear();
    proto::data_frame_header(REQUEST_ID, 100, buffer);
    sink += buffer.size();
  });
  std::string response_wire;
  proto::encode(proto::SlotFrame{REQUEST_ID, proto::ResponseHead{200, server_headers()}},
                response_wire);
  measure("decode<SlotFrame> ResponseHead (4 headers)",
          [&](int) { sink += proto::decode<proto::SlotFrame>(response_wire).ok(); });
  std::string stream;
  proto::encode_framed(proto::SlotFrame{REQUEST_ID, proto::Data{std::string(100, 'b')}}, stream);
  grpc::Deframer deframer(std::nullopt);
  std::string message;
  measure("Deframer::take(string&) + decode_frame Data", [&](int) {
    deframer.feed(stream);
    deframer.take(message);
    sink += proto::decode_frame(std::move(message)).ok();
  });
  std::printf("(checksum %zu)\n", sink);
}
