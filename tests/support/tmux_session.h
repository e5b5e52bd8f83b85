// Test helper: a program on a real terminal, in a detached tmux session of
// its own, driven by send-keys and read back with capture-pane.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/fake_service.h"
#include "platform/process.h"
#include "platform/strings.h"

namespace tw::test {

// A tmux server of its own (its socket in a scratch directory), killed at
// the end of the test. Sessions of other names in the same directory have
// servers of their own.
class TmuxSession {
 public:
  explicit TmuxSession(const testing::TempDir& dir, std::string name = "menu")
      : socket_(dir.file(name + ".tmux.sock")), name_(std::move(name)) {}
  ~TmuxSession() {
    if (started_) (void)tmux({"kill-server"});
  }

  // Runs `command` (by default "/bin/sh SCRIPT") in a terminal of the size given.
  Error start(const std::string& script, int columns = 120, int rows = 40) {
    return startCommand("/bin/sh " + script, columns, rows);
  }
  Error startCommand(const std::string& command, int columns = 120, int rows = 40) {
    started_ = true;
    return tmux({"new-session", "-d", "-s", name_, "-x", std::to_string(columns), "-y", std::to_string(rows), command});
  }
  Error keys(std::vector<std::string> keys, bool literal = false) {
    std::vector<std::string> args = {"send-keys", "-t", name_};
    if (literal) args.push_back("-l");
    args.insert(args.end(), keys.begin(), keys.end());
    return tmux(args);
  }
  // Gives the window (and so the pane's terminal) a new size.
  Error resize(int columns, int rows) {
    return tmux({"resize-window", "-t", name_, "-x", std::to_string(columns), "-y", std::to_string(rows)});
  }
  std::string screen() {
    std::string out;
    (void)tmux({"capture-pane", "-p", "-t", name_}, &out);
    return out;
  }
  // The scroll-back and the screen below it, one line a row.
  std::string history() {
    std::string out;
    (void)tmux({"capture-pane", "-p", "-S", "-", "-t", name_}, &out);
    return out;
  }
  // A value of the pane as tmux formats it ("#{cursor_flag}": 1 while the
  // cursor is shown), without the line feed.
  std::string paneValue(const std::string& format) {
    std::string out;
    (void)tmux({"display-message", "-p", "-t", name_, format}, &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  // Waits until the screen satisfies `ok`; the last screen either way.
  std::string waitFor(const std::function<bool(const std::string&)>& ok) {
    std::string s;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10); std::chrono::steady_clock::now() < deadline;) {
      s = screen();
      if (ok(s)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return s;
  }

 private:
  Error tmux(std::vector<std::string> args, std::string* out = nullptr) {
    proc::Command cmd;
    cmd.name = "tmux";
    cmd.args = {"-S", socket_};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (const auto& kv : proc::environment())
      if (!hasPrefix(kv, "TMUX=")) env.push_back(kv);
    cmd.env = env;
    cmd.input = proc::Command::Input::Null;
    cmd.out.mode = out ? proc::Output::Mode::Capture : proc::Output::Mode::Null;
    cmd.err.mode = proc::Output::Mode::Null;
    proc::Result result;
    Error err = proc::run(Context::background().withTimeout(std::chrono::seconds(10)), cmd, &result);
    if (out) *out = result.out;
    return err;
  }

  std::string socket_;
  std::string name_;
  bool started_ = false;
};

}  // namespace tw::test
