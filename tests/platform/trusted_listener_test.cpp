// The local service's listener rule as the HTTP client applies it: a
// request marked as one to the service goes out only on a connection whose
// far end belongs to root or this user.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fixtures/fake_service.h"
#include "platform/format.h"
#include "platform/http.h"
#include "platform/trusted_listener.h"
#include "support/other_user.h"

namespace tw {
namespace {

// A connection of this process to its own listener is the service's; an
// address that is not loopback is not judged at all.
TEST(TrustedListener, OwnListenerAndOtherAddresses) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  sockaddr_in from{};
  len = sizeof from;
  ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&from), &len), 0);
  EXPECT_FALSE(localservice::judgeConnection("127.0.0.1", port, "127.0.0.1", ntohs(from.sin_port)));

  // No such connection: the tables cannot vouch for it.
  Error missing = localservice::judgeConnection("127.0.0.1", port, "127.0.0.1", 1);
  EXPECT_EQ(missing.text(), format("127.0.0.1:%d is not the service: the connection is not in the kernel's socket tables",
                                   port));
  EXPECT_TRUE(isError(missing, localservice::notTheService()));
  EXPECT_FALSE(localservice::judgeConnection("192.0.2.1", port, "192.0.2.2", 1));
}

// Another account's listener on a loopback port: a request to the service
// fails naming the port and the account, and not one byte reaches it; the
// same request as one to an origin the user named is sent and answered.
TEST(TrustedListener, AnotherAccountsListenerIsNotTheService) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root";
  testing::TempDir work;
  test::otherUserListener theirs(work.file("theirs.log"), {});
  ASSERT_NE(theirs.port(), 0) << join(theirs.lines(), "\n");
  const std::string url = format("http://127.0.0.1:%d/api/summary", theirs.port());
  http::Request req;
  req.url = url;
  req.timeout = std::chrono::seconds(5);
  req.localService = true;
  auto refused = http::fetch(Context::background(), req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            format("Get %q: 127.0.0.1:%d is not the service: another account (uid 65534) listens on it", url,
                   theirs.port()));
  EXPECT_TRUE(isError(refused.error(), localservice::notTheService()));
  // The listener saw the connection (it had to be made to be judged), and
  // nothing on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(theirs.bytesReceived(), 0u) << join(theirs.lines(), "\n");

  req.localService = false;
  auto answered = http::fetch(Context::background(), req);
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(answered->body, "foreign");
}

// The gateway over TLS: the refusal comes after the handshake and before
// the request, for a connection reused from the pool as for a new one.
TEST(TrustedListener, TheGatewayOfAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root";
  testing::FakeService::Options options;
  options.runAs = test::otherUserID;
  testing::FakeService theirs(options);
  ASSERT_TRUE(theirs.ok()) << theirs.error();
  testing::FakeService mine;
  ASSERT_TRUE(mine.ok()) << mine.error();
  auto pool = http::newConnectionPool();
  for (const testing::FakeService* service : {&mine, &theirs, &mine, &theirs}) {
    http::Request req;
    req.url = service->gatewayURL() + "/v2/";
    req.insecureSkipVerify = true;
    req.timeout = std::chrono::seconds(5);
    req.localService = true;
    req.pool = pool;
    auto resp = http::fetch(Context::background(), req);
    if (service == &mine) {
      EXPECT_TRUE(resp) << resp.error().text();
    } else {
      ASSERT_FALSE(resp);
      EXPECT_NE(resp.error().text().find(format("127.0.0.1:%d is not the service: another account (uid 65534) "
                                                "listens on it",
                                                theirs.gatewayPort())),
                std::string::npos)
          << resp.error().text();
    }
  }
  EXPECT_TRUE(theirs.requests().empty()) << "a request reached another account's gateway";
  EXPECT_EQ(mine.requests().size(), 2u);
}

}  // namespace
}  // namespace tw
