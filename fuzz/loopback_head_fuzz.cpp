// A request as the local servers (the relay, the mise observer) parse it:
// the parse step of their read loop over the input, which arrives in
// pieces of growing size as from a socket, under a request's budget (head,
// chunk lines and trailers). What waits in the buffer never exceeds what
// the budget has room for, and the body pieces each step finds are views
// into the buffer that add up to the body the parser counted.
#include <algorithm>
#include <cstring>

#include "app/tools/loopback_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw::loopback;
  messageBudget budget(requestHeadBudget);
  requestParser parser;
  parser.body_limit(1 << 20);
  beast::flat_buffer buffer;
  std::uint64_t passed = 0;
  std::size_t offset = 0;
  std::size_t piece = 1;
  while (offset < size) {
    std::size_t n = std::min(piece, size - offset);
    auto room = buffer.prepare(n);
    std::memcpy(room.data(), data + offset, n);
    buffer.commit(n);
    offset += n;
    piece = piece * 2 + 1;
    for (;;) {
      error_code ec;
      std::size_t before = buffer.size();
      const bool inHead = !parser.is_header_done();
      auto& pieces = parser.get().body().pieces;
      pieces.clear();
      const char* start = static_cast<const char*>(buffer.data().data());
      std::size_t used = parseStep(buffer.data(), parser, budget, ec);
      for (const auto& p : pieces) {
        const char* at = static_cast<const char*>(p.data());
        if (at < start || at + p.size() > start + used) __builtin_trap();
        passed += p.size();
      }
      buffer.consume(used);
      if (passed != parser.get().body().bytes) __builtin_trap();
      if (parser.is_done() || (ec && ec != bhttp::error::need_more)) return 0;
      if (ec == bhttp::error::need_more) {
        if (inHead && budget.head + buffer.size() > budget.limit) __builtin_trap();
        if (!inHead && parser.chunked() && buffer.size() >= budget.room()) __builtin_trap();
      }
      if (ec || buffer.size() == 0 || buffer.size() == before) break;
    }
  }
  return 0;
}
