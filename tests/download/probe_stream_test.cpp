// The probe stream's limits against a peer that never stops sending: they
// hold for every way of reading, also for a reader slower than the peer,
// which finds the next piece waiting on every pass and so never waits on
// the network.
#include <gtest/gtest.h>

#include <thread>

#include "downloadcmd/probe_stream.h"
#include "platform/http.h"
#include "test_server.h"

namespace tw::downloadcmd {
namespace {

using namespace std::chrono_literals;
using test::Conn;
using test::HTTPRequest;
using test::TestServer;

// An answer with no length that goes on until the client leaves.
void sendForever(const HTTPRequest&, Conn& c) {
  if (!c.head(200, "OK", -1)) return;
  const std::string piece(65536, 'e');
  while (c.send(piece)) {
  }
}

// Reads `stream` until it fails, taking 1 ms over each piece, for at most
// `cap`; the error that ended it (none when the cap ended it) and the bytes.
struct readOutcome {
  Error err;
  std::size_t bytes = 0;
};
using slowReader = std::function<readOutcome(probeStream&, Clock::duration cap)>;

readOutcome slowlyByRead(probeStream& s, Clock::duration cap) {
  readOutcome out;
  char buf[copyBufferSize];
  for (auto end = Clock::now() + cap; Clock::now() < end;) {
    auto r = s.read(buf, sizeof buf);
    out.bytes += r.n;
    if (r.err) {
      out.err = r.err;
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  return out;
}

readOutcome slowlyByDeliver(probeStream& s, Clock::duration cap) {
  readOutcome out;
  auto sink = [&](std::string_view data) {
    out.bytes += data.size();
    std::this_thread::sleep_for(1ms);
    return Error();
  };
  for (auto end = Clock::now() + cap; Clock::now() < end;) {
    auto r = s.deliver(sink);
    if (r.err) {
      out.err = r.err;
      break;
    }
  }
  return out;
}

TEST(ProbeStream, LimitsHoldForAReaderSlowerThanThePeer) {
  TestServer peer;
  peer.route("/endless", sendForever);
  struct Case {
    std::string name;
    slowReader read;
    exchangeLimits limits;
    std::string error;
  } cases[] = {
      {"exchange limit, read", slowlyByRead, {.exchangeTimeout = 300ms},
       "context deadline exceeded (Client.Timeout exceeded while reading body)"},
      {"exchange limit, deliver", slowlyByDeliver, {.exchangeTimeout = 300ms},
       "context deadline exceeded (Client.Timeout exceeded while reading body)"},
      {"body limit, read", slowlyByRead, {.maxBody = 3 << 20},
       "Get \"" + peer.url("/endless") + "\": response body exceeds 3145728 bytes"},
      {"body limit, deliver", slowlyByDeliver, {.maxBody = 3 << 20},
       "Get \"" + peer.url("/endless") + "\": response body exceeds 3145728 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exchangeRequest request;
    request.url = peer.url("/endless");
    auto stream = probeStream::start(Context::background(), c.limits, request);
    ASSERT_TRUE(stream->head());
    auto start = Clock::now();
    readOutcome out = c.read(*stream, 10s);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(out.err.text(), c.error) << out.bytes << " bytes read";
    if (c.limits.maxBody > 0) {
      EXPECT_TRUE(isError(out.err, http::bodyTooLarge()));
      EXPECT_LE(out.bytes, c.limits.maxBody);
    }
    stream->close();
  }
}

// The context's end, too, ends a reader that never waits.
TEST(ProbeStream, ContextEndsAReaderSlowerThanThePeer) {
  TestServer peer;
  peer.route("/endless", sendForever);
  for (slowReader read : {slowReader(slowlyByRead), slowReader(slowlyByDeliver)}) {
    Context ctx = Context::background().withTimeout(300ms);
    exchangeRequest request;
    request.url = peer.url("/endless");
    auto stream = probeStream::start(ctx, exchangeLimits{}, request);
    ASSERT_TRUE(stream->head());
    auto start = Clock::now();
    readOutcome out = read(*stream, 10s);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(out.err, contextDeadlineExceeded()) << out.err.text();
    stream->close();
  }
}

}  // namespace
}  // namespace tw::downloadcmd
