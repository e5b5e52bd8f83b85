// Writing to descriptors that fill up: a pipe, a socket and a terminal. Every
// byte arrives in order however slowly the reader takes them, and a write
// that waits for room ends when its context does, also when the context had
// ended before the write began.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/context.h"
#include "platform/io.h"
#include "platform/unique_fd.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

// A descriptor to write and the descriptor its bytes come out of.
struct channel {
  UniqueFd writeEnd, readEnd;
};

struct channelKind {
  const char* name;
  std::function<bool(channel*)> make;
};

const channelKind kinds[] = {
    {"a pipe",
     [](channel* c) {
       int fds[2];
       if (::pipe2(fds, O_CLOEXEC) != 0) return false;
       c->readEnd.reset(fds[0]);
       c->writeEnd.reset(fds[1]);
       return true;
     }},
    {"a socket",
     [](channel* c) {
       int fds[2];
       if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
       c->readEnd.reset(fds[0]);
       c->writeEnd.reset(fds[1]);
       return true;
     }},
    {"a terminal",
     [](channel* c) {
       int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
       if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return false;
       c->readEnd.reset(master);
       const char* name = ::ptsname(master);
       if (name == nullptr) return false;
       c->writeEnd.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
       termios modes;
       if (!c->writeEnd.valid() || ::tcgetattr(c->writeEnd.get(), &modes) != 0) return false;
       ::cfmakeraw(&modes);  // the bytes as written, no line feeds turned into CR LF
       return ::tcsetattr(c->writeEnd.get(), TCSANOW, &modes) == 0;
     }},
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Fills the channel until a write would wait; the descriptor is back in
// blocking mode afterwards.
void fill(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  ASSERT_EQ(::fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
  const std::string chunk(4096, '.');
  for (;;) {
    ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n > 0) continue;
    // A terminal may take single bytes after refusing a page.
    if (n < 0 && errno == EAGAIN && ::write(fd, chunk.data(), 1) == 1) continue;
    break;
  }
  ASSERT_EQ(::fcntl(fd, F_SETFL, flags), 0);
}

// Reads everything that is there within `quiet` of the last byte.
std::string drain(int fd, std::chrono::milliseconds quiet = 100ms) {
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(quiet.count())) <= 0) return got;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, size_t(n));
  }
}

TEST(FdWriter, EveryByteReachesASlowReaderInOrder) {
  const std::string body = pattern(600000);
  for (const channelKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    channel c;
    ASSERT_TRUE(kind.make(&c));
    std::string got;
    std::thread reader([&] {
      char buf[1000];
      while (got.size() < body.size()) {
        ssize_t n = ::read(c.readEnd.get(), buf, sizeof buf);
        if (n <= 0) return;
        got.append(buf, size_t(n));
      }
    });
    FdWriter w(c.writeEnd.get());
    for (size_t at = 0; at < body.size(); at += 70000) EXPECT_FALSE(w.write(std::string_view(body).substr(at, 70000)));
    reader.join();
    EXPECT_TRUE(got == body) << got.size() << " bytes";
  }
}

// The wait ends with the writer's own context, and with the one a write is
// given (a run's deadline, writeUnder), whichever ends first.
TEST(FdWriter, AWaitForRoomEndsWithTheContext) {
  enum Ending { Own, Given, GivenDeadline };
  struct Case {
    const char* name;
    bool endedBefore;  // the context ended before the write began
    Ending ending;
    const char* error;  // after "write NAME: "
  } cases[] = {
      {"its own, cancelled while the write waits", false, Own, "context canceled"},
      {"its own, ended before the write", true, Own, "context canceled"},
      {"the given one, cancelled while the write waits", false, Given, "context canceled"},
      {"the given one's deadline, passing while the write waits", false, GivenDeadline, "context deadline exceeded"},
  };
  for (const channelKind& kind : kinds) {
    for (const Case& when : cases) {
      SCOPED_TRACE(std::string(kind.name) + ", " + when.name);
      channel c;
      ASSERT_TRUE(kind.make(&c));
      fill(c.writeEnd.get());
      auto [ctx, cancel] = Context::background().withCancel();
      if (when.endedBefore) cancel();
      Context given = when.ending == GivenDeadline ? Context::background().withTimeout(300ms) : ctx;
      // A writer of a named file says so; one of a bare descriptor gives its number.
      std::optional<FdWriter> w;
      std::string name = "fd " + std::to_string(c.writeEnd.get());
      if (when.ending == Own) {
        w.emplace(c.writeEnd.get(), ctx);
      } else {
        w.emplace(c.writeEnd.get(), Context::background(), "the output");
        name = "the output";
      }
      auto written = std::async(std::launch::async, [&] {
        return when.ending == Own ? w->write(pattern(10000)) : w->writeUnder(given, pattern(10000));
      });
      if (!when.endedBefore) {
        EXPECT_EQ(written.wait_for(100ms), std::future_status::timeout) << "the write did not wait for room";
        if (when.ending != GivenDeadline) cancel();
      }
      if (written.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "the write went on after its context ended";
        while (written.wait_for(10ms) != std::future_status::ready) (void)drain(c.readEnd.get(), 10ms);
      }
      Error err = written.get();
      EXPECT_EQ(err.text(), "write " + name + ": " + when.error);
    }
  }
}

// Once its context has ended a write still goes out where there is room,
// and only what fits without waiting.
TEST(FdWriter, AnEndedContextStillWritesWhatFits) {
  for (const channelKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    channel c;
    ASSERT_TRUE(kind.make(&c));
    auto [ctx, cancel] = Context::background().withCancel();
    cancel();
    FdWriter w(c.writeEnd.get(), ctx);
    EXPECT_FALSE(w.write("the last line\n"));
    EXPECT_EQ(drain(c.readEnd.get()), "the last line\n");
  }
}

// An ended context on a channel with a little room and more to write than
// fits: what fits goes out, in order, and the write ends at once with the
// context's error instead of waiting for the rest.
TEST(FdWriter, AnEndedContextOnALittleRoomWritesWhatFitsAndEnds) {
  for (const channelKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    channel c;
    ASSERT_TRUE(kind.make(&c));
    fill(c.writeEnd.get());
    // Room for a few pages again (or what the channel held, if less), far
    // less than the write.
    char page[4096];
    size_t freed = 0;
    for (pollfd p{c.readEnd.get(), POLLIN, 0}; freed < 3 * sizeof page && ::poll(&p, 1, 100) > 0;) {
      ssize_t n = ::read(c.readEnd.get(), page, std::min(sizeof page, 3 * sizeof page - freed));
      ASSERT_GT(n, 0);
      freed += size_t(n);
    }
    ASSERT_GT(freed, 0u);
    auto [ctx, cancel] = Context::background().withCancel();
    cancel();
    FdWriter w(c.writeEnd.get(), ctx);
    const std::string data = pattern(200000);
    auto written = std::async(std::launch::async, [&] { return w.write(data); });
    if (written.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "the write waited for room after its context ended";
      while (written.wait_for(10ms) != std::future_status::ready) (void)drain(c.readEnd.get(), 10ms);
    }
    Error err = written.get();
    EXPECT_EQ(err.text(), "write fd " + std::to_string(c.writeEnd.get()) + ": context canceled");
    std::string got = drain(c.readEnd.get());
    // The filling first, then a start of the data and nothing else.
    got.erase(0, got.find_first_not_of('.'));
    EXPECT_LT(got.size(), data.size());
    EXPECT_EQ(got, data.substr(0, got.size()));
  }
}

}  // namespace
}  // namespace tw
