#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "app/scoop/runtime_listener.h"
#include "platform/unique_fd.h"
#include "support/sleeper.h"

namespace tw {
namespace {

// The kernel writes each 32-bit word of an address in this machine's byte
// order: the lines are made the same way here.
std::string procWord(const unsigned char* bytes) {
  std::uint32_t word;
  std::memcpy(&word, bytes, 4);
  char text[9];
  std::snprintf(text, sizeof text, "%08X", word);
  return text;
}

std::string procLine(const std::string& address, const std::string& state, const std::string& inode) {
  return "   3: " + address + ":1F90 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000     0        0 " + inode + " 1 0000000000000000 100 0 0 10 0";
}

TEST(RuntimeListenerTables, SocketLines) {
  const unsigned char loopback[4] = {127, 0, 0, 1}, other[4] = {127, 0, 0, 2}, zero[4] = {0, 0, 0, 0};
  const unsigned char mapped[4] = {0, 0, 0xff, 0xff};
  const std::string v4Loopback = procWord(loopback), v4Other = procWord(other), v4Any = procWord(zero);
  const std::string v6Any = v4Any + v4Any + v4Any + v4Any;
  const std::string v6Mapped = v4Any + v4Any + procWord(mapped) + v4Loopback;
  const std::string v6MappedOther = v4Any + v4Any + procWord(mapped) + v4Other;
  using Address = procSocketLine::Address;
  struct Case {
    std::string line;
    bool ipv6;
    bool parsed;
    Address address = Address::Elsewhere;
    bool listening = false;
  } cases[] = {
      {procLine(v4Loopback, "0A", "4242"), false, true, Address::Loopback, true},
      {procLine(v4Any, "0A", "4242"), false, true, Address::Wildcard, true},
      {procLine(v4Other, "0A", "4242"), false, true, Address::Elsewhere, true},
      {procLine(v4Loopback, "01", "4242"), false, true, Address::Loopback, false},
      {procLine(v6Any, "0A", "4242"), true, true, Address::Wildcard, true},
      {procLine(v6Mapped, "0A", "4242"), true, true, Address::Loopback, true},
      {procLine(v6MappedOther, "0A", "4242"), true, true, Address::Elsewhere, true},
      // A v4 address in the v6 table, a short inode column, the heading.
      {procLine(v4Loopback, "0A", "4242"), true, true, Address::Elsewhere, true},
      {procLine(v4Loopback, "0A", "-1"), false, false},
      {procLine(v4Loopback, "0A", "99999999999999999999999"), false, false},
      {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode", false,
       false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto entry = parseProcSocketLine(c.line, c.ipv6);
    ASSERT_EQ(entry.has_value(), c.parsed);
    if (!entry) continue;
    EXPECT_EQ(entry->address, c.address);
    EXPECT_EQ(entry->listening, c.listening);
    EXPECT_EQ(entry->port, 8080);
    EXPECT_EQ(entry->inode, 4242u);
  }
}

TEST(RuntimeListenerTables, StatAndLinkLines) {
  // A command name may hold blanks and ')'.
  auto stat = parseProcStatLine("1234 (a) S 7 9 (x) R 55 1234 1234 0 -1 4194560");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->parent, 55);
  EXPECT_EQ(stat->group, 1234);
  EXPECT_FALSE(parseProcStatLine("1234 (a S 1 2"));
  EXPECT_FALSE(parseProcStatLine("1234 (a) S x 2"));

  EXPECT_EQ(parseSocketLink("socket:[4026531993]"), 4026531993u);
  for (const char* link : {"socket:[]", "socket:[12", "pipe:[12]", "socket:[1x]", "/dev/null"})
    EXPECT_FALSE(parseSocketLink(link)) << link;
}

// A listener of this process is the service's when this process is the
// service, and another's for a process that is not its ancestor.
TEST(RuntimeListenerTables, AListenerOfThisProcess) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(s.valid());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  auto before = runtimeLoopbackListener(port, ::getpid());
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ(*before, runtimeListener::None) << "bound, not listening";
  ASSERT_EQ(::listen(s.get(), 1), 0);
  auto mine = runtimeLoopbackListener(port, ::getpid());
  ASSERT_TRUE(mine) << mine.error().text();
  EXPECT_EQ(*mine, runtimeListener::Service);
  // A child in a group of its own holds nothing of this process's.
  proc::Child sleeper = test::startSleeper(true);
  ASSERT_TRUE(sleeper.running());
  auto theirs = runtimeLoopbackListener(port, sleeper.pid());
  ASSERT_TRUE(theirs) << theirs.error().text();
  EXPECT_EQ(*theirs, runtimeListener::Other);
}

}  // namespace
}  // namespace tw
