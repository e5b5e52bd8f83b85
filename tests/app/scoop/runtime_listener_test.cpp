// runtime exec's own rule on top of the socket tables: a listener counts
// only when the started process tree holds it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/scoop/runtime_listener.h"
#include "platform/socket_table.h"
#include "fixtures/fake_service.h"
#include "platform/format.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"
#include "support/read_file.h"
#include "support/sleeper.h"

namespace tw {
namespace {

// A loopback socket of this process bound to ADDRESS:PORT (0: ephemeral),
// with SO_REUSEPORT so that a twin may share the port; its port in *bound.
UniqueFd reusableSocket(const char* address, int port, int* bound) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(port));
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  socklen_t len = sizeof addr;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  *bound = ntohs(addr.sin_port);
  return s;
}

// A listener of this process is the service's when this process is the
// service, and another's for a process that is not its ancestor.
TEST(RuntimeListener, AListenerOfThisProcess) {
  int port = 0;
  UniqueFd s = reusableSocket("127.0.0.1", 0, &port);
  ASSERT_TRUE(s.valid());
  auto before = runtimeLoopbackListener(port, runtimeProcessTree(::getpid()));
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ(*before, runtimeListener::None) << "bound, not listening";
  ASSERT_EQ(::listen(s.get(), 1), 0);
  auto mine = runtimeLoopbackListener(port, runtimeProcessTree(::getpid()));
  ASSERT_TRUE(mine) << mine.error().text();
  EXPECT_EQ(*mine, runtimeListener::Service);
  // A child in a group of its own holds nothing of this process's.
  proc::Child sleeper = test::startSleeper(true);
  ASSERT_TRUE(sleeper.running());
  auto theirs = runtimeLoopbackListener(port, runtimeProcessTree(sleeper.pid()));
  ASSERT_TRUE(theirs) << theirs.error().text();
  EXPECT_EQ(*theirs, runtimeListener::Other);
}

// A Python listener in a process group of its own (the "service"), started
// through `shell` (a /bin/sh script given the listener's command as "$@"),
// bound to ADDRESS:PORT (0: ephemeral) with SO_REUSEPORT; once listening it
// writes "PID PORT" to REPORT.
class groupListener {
 public:
  groupListener(const std::string& shell, const std::string& address, int port, const std::string& report)
      : report_(report) {
    const std::string script =
        "import os, socket, sys, time\n"
        "s = socket.socket()\n"
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)\n"
        "s.bind((sys.argv[1], int(sys.argv[2])))\n"
        "s.listen(4)\n"
        "open(sys.argv[3] + '.new', 'w').write('%d %d' % (os.getpid(), s.getsockname()[1]))\n"
        "os.rename(sys.argv[3] + '.new', sys.argv[3])\n"
        "time.sleep(60)\n";
    proc::Command cmd;
    cmd.name = "sh";
    cmd.args = {"-c", shell, "sh", "python3", "-c", script, address, std::to_string(port), report};
    cmd.input = proc::Command::Input::Null;
    cmd.newProcessGroup = true;
    auto child = proc::start(cmd);
    EXPECT_TRUE(child) << child.error().text();
    if (child) child_ = std::move(*child);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!test::readFile(report_) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (auto text = test::readFile(report_)) {
      auto words = split(*text, " ");
      if (words.size() == 2) {
        pid_ = pid_t(std::stoi(words[0]));
        port_ = std::stoi(words[1]);
      }
    }
  }
  ~groupListener() {
    if (child_.running()) ::kill(-child_.pid(), SIGKILL);
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    if (child_.running()) (void)child_.wait(Context::background());
  }
  groupListener(const groupListener&) = delete;
  groupListener& operator=(const groupListener&) = delete;

  // The process that leads the group: the started service.
  pid_t leader() const { return child_.pid(); }
  // The process that listens, and on which port.
  pid_t listener() const { return pid_; }
  int port() const { return port_; }

 private:
  std::string report_;
  proc::Child child_;
  pid_t pid_ = 0;
  int port_ = 0;
};

// A wildcard listener of the service and, on the same port, one bound to
// 127.0.0.1 by a process outside it: the bound one takes the connections,
// so the port is another's. Alone, the wildcard one is the service's.
TEST(RuntimeListener, AnExactListenerOutsideTheTreeBeatsTheServicesWildcard) {
  testing::TempDir work;
  groupListener service("exec \"$@\"", "0.0.0.0", 0, work.file("service"));
  ASSERT_NE(service.port(), 0);
  const runtimeProcessTree tree(service.leader());
  auto alone = runtimeLoopbackListener(service.port(), tree);
  ASSERT_TRUE(alone) << alone.error().text();
  EXPECT_EQ(*alone, runtimeListener::Service);

  int port = 0;
  UniqueFd exact = reusableSocket("127.0.0.1", service.port(), &port);
  ASSERT_TRUE(exact.valid());
  ASSERT_EQ(::listen(exact.get(), 1), 0);
  auto both = runtimeLoopbackListener(service.port(), tree);
  ASSERT_TRUE(both) << both.error().text();
  EXPECT_EQ(*both, runtimeListener::Other);
}

// The listener is held by a grandchild of the service whose parent has
// gone: re-parented, it is no descendant any more, and still of the
// service's process group, so the service's.
TEST(RuntimeListener, AReparentedGrandchildOfTheServicesGroup) {
  testing::TempDir work;
  groupListener service("(\"$@\" &); exec sleep 60", "127.0.0.1", 0, work.file("service"));
  ASSERT_NE(service.port(), 0);
  auto entry = sockets::processEntry(service.listener());
  ASSERT_TRUE(entry);
  ASSERT_NE(entry->parent, service.leader()) << "the listener's parent was to be gone";
  ASSERT_EQ(entry->group, service.leader());
  auto listener = runtimeLoopbackListener(service.port(), runtimeProcessTree(service.leader()));
  ASSERT_TRUE(listener) << listener.error().text();
  EXPECT_EQ(*listener, runtimeListener::Service);
  // Out of the group as well (setsid), and nobody's adopted child: another's.
  groupListener daemon("(setsid \"$@\" &); exec sleep 60", "127.0.0.1", 0, work.file("daemon"));
  ASSERT_NE(daemon.port(), 0);
  listener = runtimeLoopbackListener(daemon.port(), runtimeProcessTree(daemon.leader()));
  ASSERT_TRUE(listener) << listener.error().text();
  EXPECT_EQ(*listener, runtimeListener::Other);
}

}  // namespace
}  // namespace tw
