// The local servers' parse step under a message's budget: a chunk line, and
// the last chunk with its trailers, fit in what the head left of the budget,
// to the byte, however the bytes arrive. And a server's start and close
// when memory runs out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string_view>

#include "app/tools/loopback_server.h"
#include "fixtures/fake_service.h"
#include "platform/format.h"
#include "platform/strings.h"
#include "support/cli_runner.h"
#include "support/read_file.h"
#include "support/sanitizers.h"

namespace tw {
namespace {

using namespace loopback;

// Feeds `pieces` one after another to a request parser under a budget of
// `limit`, as reads from a socket would; the first error other than
// need_more, or none when the message is done.
error_code parsePieces(const std::vector<std::string>& pieces, std::size_t limit, bool* done) {
  *done = false;
  messageBudget budget(limit);
  requestParser parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  beast::flat_buffer buffer;
  error_code ec;
  for (const std::string& piece : pieces) {
    auto room = buffer.prepare(piece.size());
    std::memcpy(room.data(), piece.data(), piece.size());
    buffer.commit(piece.size());
    for (;;) {
      std::size_t before = buffer.size();
      parser.get().body().pieces.clear();
      parseBuffered(buffer, parser, budget, ec);
      if (parser.is_done()) {
        *done = true;
        return {};
      }
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return ec;
      if (buffer.size() == 0 || buffer.size() == before) break;
    }
  }
  return ec;
}

// A head of exactly 100 bytes, chunked, leaves the rest of `limit`.
std::string chunkedHeadOf100() {
  std::string head = "POST /u HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nX-Pad: ";
  head += std::string(100 - head.size() - 4, 'p');
  return head + "\r\n\r\n";
}

// The last chunk and trailers of exactly `bytes` bytes: "0", CR LF, one
// trailer field, CR LF CR LF.
std::string lastChunkOf(std::size_t bytes) {
  std::string start = "0\r\nX-T: ";
  return start + std::string(bytes - start.size() - 4, 't') + "\r\n\r\n";
}

TEST(LoopbackParse, TrailersFitExactlyInWhatTheHeadLeft) {
  const std::size_t limit = 1000;
  const std::string head = chunkedHeadOf100();
  ASSERT_EQ(head.size(), 100u);
  // After "2\r\nok", the CR LF that ends the chunk data comes with the last
  // chunk: it counts there.
  const std::string data = "2\r\nok";
  struct row {
    std::string name;
    std::vector<std::string> pieces;
    bool accepted;
  };
  const row rows[] = {
      {"exactly what the head left", {head + data, "\r\n" + lastChunkOf(898)}, true},
      {"one byte more", {head + data, "\r\n" + lastChunkOf(899)}, false},
      // The read before the last holds less than the room, the last one
      // crosses it and completes the trailers.
      {"completed by the read that crosses the bound",
       {head + data, "\r\n" + lastChunkOf(950).substr(0, 880), lastChunkOf(950).substr(880)},
       false},
      {"in pieces, within the bound",
       {head, data, "\r", "\n0", "\r\n" + lastChunkOf(898).substr(3, 400), lastChunkOf(898).substr(403)},
       true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    bool done = false;
    error_code ec = parsePieces(r.pieces, limit, &done);
    if (r.accepted) {
      EXPECT_TRUE(done) << ec.message();
    } else {
      EXPECT_FALSE(done);
      EXPECT_EQ(ec, bhttp::error::bad_chunk) << ec.message();
    }
  }
}

TEST(LoopbackParse, AChunkLineFitsExactlyInWhatTheHeadLeft) {
  const std::size_t limit = 1000;
  const std::string head = chunkedHeadOf100();
  // A chunk line of `bytes` in all: "1;e=", the value, CR LF.
  auto lineOf = [](std::size_t bytes) { return "1;e=" + std::string(bytes - 6, 'e') + "\r\n"; };
  bool done = false;
  EXPECT_FALSE(parsePieces({head, lineOf(900), "x\r\n0\r\n\r\n"}, limit, &done));
  EXPECT_TRUE(done);
  EXPECT_EQ(parsePieces({head, lineOf(901), "x\r\n0\r\n\r\n"}, limit, &done), bhttp::error::bad_chunk);
  EXPECT_FALSE(done);
  // Each chunk line on its own: many lines together may pass the budget.
  std::string many;
  for (int i = 0; i < 200; ++i) many += lineOf(800) + "x\r\n";
  EXPECT_FALSE(parsePieces({head, many, "0\r\n\r\n"}, limit, &done));
  EXPECT_TRUE(done);
}

// One server's life, run by the test below in a child process with the
// failing allocator: with TW_ONE_SERVER=1, listen, start, close; with 0,
// nothing. Either way the process ends right there, so that the two runs
// allocate alike up to that point and the server's allocations are those
// the first run makes past the second's count.
TEST(LoopbackServerStart, DISABLED_OneServer) {
  const char* which = std::getenv("TW_ONE_SERVER");
  if (!which) return;
  if (std::string_view(which) == "1") {
    // Making the server and its options may throw, to the caller's guard;
    // listen, start and close answer with errors.
    std::optional<server> srv;
    server::startOptions options;
    try {
      srv.emplace();
      options.handler = [](connectionPtr) -> asio::awaitable<void> { co_return; };
      options.closeAt = Clock::now() + std::chrono::minutes(1);
    } catch (const std::bad_alloc&) {
      srv.reset();
    }
    if (srv && !srv->listen() && !srv->start(std::move(options))) srv->close();
  }
  std::exit(0);
}

// Whatever allocation fails while a server starts, runs or closes, the
// start fails with an error or the server runs and closes: the process
// never aborts.
TEST(LoopbackServerStart, AFailedAllocationIsAnErrorNotAnAbort) {
  if (test::underAddressSanitizer) GTEST_SKIP() << "the failing allocator cannot be loaded under AddressSanitizer";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  testing::TempDir dir;
  const std::string countFile = dir.file("allocations");
  auto runChild = [&](const char* withServer, long failAt) {
    return test::runProgramIn(dir.path(), self,
                              {"--gtest_filter=LoopbackServerStart.DISABLED_OneServer",
                               "--gtest_also_run_disabled_tests", "--gtest_catch_exceptions=0", "--gtest_brief=1"},
                              {"LD_PRELOAD=" TW_FAIL_ALLOCATION_LIBRARY, "TW_ALLOCATION_COUNT=" + countFile,
                               format("TW_FAIL_ALLOCATION=%d", failAt), std::string("TW_ONE_SERVER=") + withServer},
                              std::chrono::seconds(20));
  };
  auto allocations = [&](const char* withServer) {
    std::filesystem::remove(countFile);
    test::ProcessRun run = runChild(withServer, 0);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    auto text = test::readFile(countFile);
    return text ? std::atol(text->c_str()) : 0;
  };
  const long first = allocations("0") + 1;
  const long last = allocations("1");
  ASSERT_GT(last, first);
  for (long at = first; at <= last; ++at) {
    test::ProcessRun run = runChild("1", at);
    ASSERT_EQ(run.exitCode, 0) << "allocation " << at << " of " << first << "-" << last << ": " << run.out << run.err;
  }
}

}  // namespace
}  // namespace tw
