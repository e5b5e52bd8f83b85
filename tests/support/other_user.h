// Another local user (uid 65534) playing the removal race on a folder that
// users share: the swap program (tests/fixtures/other_user_swap.cpp) started
// as that user, and what it reports. Needs root.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "platform/io.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"
#include "support/read_file.h"

namespace tw::test {

inline constexpr uid_t otherUserID = 65534;

inline int filesIn(const std::string& dir) {
  auto entries = fs::readDir(dir);
  return entries ? static_cast<int>(entries->size()) : -1;
}

// Waits in `shared` for a folder named PREFIX... to be made and deleted,
// renames a tree of its own to the freed name and swaps a folder inside it
// for a link to `victim` once a removal walks into it. Killed when it goes.
class otherUserSwap {
 public:
  otherUserSwap(const std::string& shared, const std::string& prefix, const std::string& victim, int run)
      : shared_(shared), report_(shared + "/theirs-report-" + std::to_string(run)) {
    proc::Command cmd;
    cmd.name = TW_OTHER_USER_SWAP;
    cmd.args = {std::to_string(otherUserID), shared, prefix, victim, report_};
    cmd.input = proc::Command::Input::Null;
    auto child = proc::start(cmd);
    EXPECT_TRUE(child) << child.error().text();
    if (child) child_ = std::move(*child);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!hasPrefix(report(), "ready\n") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(report(), "ready\n");
  }
  ~otherUserSwap() {
    if (child_.running()) {
      child_.signal(SIGKILL);
      (void)child_.wait(Context::background());
    }
  }
  otherUserSwap(const otherUserSwap&) = delete;
  otherUserSwap& operator=(const otherUserSwap&) = delete;

  std::string report() const {
    auto text = readFile(report_);
    return text ? *text : "";
  }
  // The freed name its tree was renamed to, or "".
  std::string planted() const {
    for (const std::string& line : split(report(), "\n"))
      if (hasPrefix(line, "planted ")) return line.substr(8);
    return "";
  }
  bool swapped() const { return report().find("swapped\n") != std::string::npos; }

 private:
  std::string shared_, report_;
  proc::Child child_;
};

// After a run: the other user has taken the freed name (waited for a
// little, as the removal that freed it may end just before the run does),
// their tree there is whole, no removal walked into it, and the victim's
// four files are all there.
inline void expectTakenNameLeftAlone(const otherUserSwap& other, const std::string& shared, const std::string& victim) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (other.planted().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(filesIn(victim), 4) << "the victim's files were removed";
  const std::string name = other.planted();
  ASSERT_FALSE(name.empty()) << "the name was never freed: " << other.report();
  EXPECT_TRUE(fs::exists(shared + "/" + name + "/mine")) << "the tree at the freed name was removed";
  EXPECT_EQ(filesIn(shared + "/" + name + "/sub"), 64);
  EXPECT_FALSE(other.swapped()) << "a removal walked into the tree at the freed name";
}

// A TCP listener of another account (uid 65534; the test needs root) on
// HOST:PORT (PORT 0: an ephemeral one), an IPv6 one with IPV6_V6ONLY when
// asked. It answers every request head with 200 and the body "foreign", and
// reports what it saw on its standard output, which the test reads: "port
// N" once listening, "accepted" for each connection, "got N" for each read
// of N bytes. Killed when it goes.
class otherUserListener {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    bool v6only = false;
    bool reusePort = false;
  };
  otherUserListener(const std::string& reportPath, const Options& options) : report_(reportPath) {
    static const char* script =
        "import socket, sys, threading\n"
        "host, port, v6only, reuse = sys.argv[1], int(sys.argv[2]), sys.argv[3] == '1', sys.argv[4] == '1'\n"
        "family = socket.AF_INET6 if ':' in host else socket.AF_INET\n"
        "s = socket.socket(family, socket.SOCK_STREAM)\n"
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "if reuse: s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)\n"
        "if family == socket.AF_INET6: s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1 if v6only else 0)\n"
        "s.bind((host, port))\n"
        "s.listen(64)\n"
        "lock = threading.Lock()\n"
        "def say(line):\n"
        "    with lock:\n"
        "        sys.stdout.write(line + '\\n')\n"
        "        sys.stdout.flush()\n"
        "say('port %d' % s.getsockname()[1])\n"
        "def serve(c):\n"
        "    data = b''\n"
        "    try:\n"
        "        c.settimeout(10)\n"
        "        while b'\\r\\n\\r\\n' not in data:\n"
        "            d = c.recv(65536)\n"
        "            if not d: break\n"
        "            data += d\n"
        "            say('got %d' % len(d))\n"
        "        if data: c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 7\\r\\nConnection: close\\r\\n\\r\\nforeign')\n"
        "    except Exception:\n"
        "        pass\n"
        "    finally:\n"
        "        c.close()\n"
        "while True:\n"
        "    c, _ = s.accept()\n"
        "    say('accepted')\n"
        "    threading.Thread(target=serve, args=(c,), daemon=True).start()\n";
    const std::string id = std::to_string(otherUserID);
    proc::Command cmd;
    cmd.name = "setpriv";
    cmd.args = {"--reuid=" + id,       "--regid=" + id,
                "--clear-groups",      "/usr/bin/python3",
                "-c",                  script,
                options.host,          std::to_string(options.port),
                options.v6only ? "1" : "0", options.reusePort ? "1" : "0"};
    cmd.input = proc::Command::Input::Null;
    cmd.newProcessGroup = true;
    out_ = UniqueFd(::open(report_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    FdWriter writer(out_.get());
    cmd.out.mode = proc::Output::Mode::ToWriter;
    cmd.out.writer = &writer;
    cmd.err.mode = proc::Output::Mode::Null;
    auto child = proc::start(cmd);
    EXPECT_TRUE(child) << child.error().text();
    if (child) child_ = std::move(*child);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (port_ == 0 && child_.running() && std::chrono::steady_clock::now() < until) {
      for (const std::string& line : lines())
        if (hasPrefix(line, "port ")) port_ = std::stoi(line.substr(5));
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~otherUserListener() {
    if (child_.running()) {
      child_.signal(SIGKILL);
      (void)child_.wait(Context::background());
    }
  }
  otherUserListener(const otherUserListener&) = delete;
  otherUserListener& operator=(const otherUserListener&) = delete;

  // The port it listens on; 0 when it could not listen.
  int port() const { return port_; }
  std::vector<std::string> lines() const {
    auto text = readFile(report_);
    return text ? split(trimRight(*text, "\n"), "\n") : std::vector<std::string>{};
  }
  // The bytes it was sent, over all its connections.
  size_t bytesReceived() const {
    size_t n = 0;
    for (const std::string& line : lines())
      if (hasPrefix(line, "got ")) n += size_t(std::stoul(line.substr(4)));
    return n;
  }

 private:
  std::string report_;
  UniqueFd out_;
  proc::Child child_;
  int port_ = 0;
};

// A folder of root's outside every tree that is removed, with four files.
inline void makeVictim(const std::string& dir) {
  ASSERT_FALSE(fs::mkdirAll(dir, 0755));
  for (const char* name : {"a", "b", "c", "d"}) ASSERT_FALSE(fs::writeFile(dir + "/" + name, "precious"));
}

}  // namespace tw::test
