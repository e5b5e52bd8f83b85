// The installer menu on a real terminal: the built binary in a detached
// tmux session, driven by send-keys and read back with capture-pane.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "fixtures/fake_service.h"
#include "platform/format.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "support/real_programs.h"
#include "support/tmux_session.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using test::TmuxSession;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The script "run.sh" in `dir`: `tw-cli installer` in a scratch home, its
// standard error in "stderr" and then its exit status in "exit".
void writeInstallerScript(const TempDir& dir) {
  for (const char* d : {"home", "programdata", "tmp"}) std::filesystem::create_directories(dir.file(d));
  std::ofstream(dir.file("run.sh")) << "HOME='" << dir.file("home") << "' PROGRAMDATA='" << dir.file("programdata")
                                    << "' TMPDIR='" << dir.file("tmp") << "' LANG=C.UTF-8 '" << TW_CLI_BINARY
                                    << "' installer 2>'" << dir.file("stderr") << "'\necho $? > '"
                                    << dir.file("exit.tmp") << "'\nmv '" << dir.file("exit.tmp") << "' '"
                                    << dir.file("exit") << "'\nsleep 60\n";
}

TEST(InstallerMenuTerminal, SearchArrowsSubmenuAndInterrupt) {
  if (!proc::lookPath("tmux")) GTEST_SKIP() << test::installedProgramMissing("tmux");
  TempDir dir;
  writeInstallerScript(dir);

  TmuxSession tmux(dir);
  ASSERT_FALSE(tmux.start(dir.file("run.sh")));
  std::string s = tmux.waitFor([](const std::string& s) { return contains(s, "5) 退出"); });
  ASSERT_TRUE(contains(s, "Tarnwick 安装器\n? 请选择操作 (可输入序号或使用方向键)\n")) << s;
  EXPECT_TRUE(contains(s, "\u25b8 1) 安装/更新 Tarnwick")) << s;

  // Typed text narrows the list: "tarnwick" hides only the exit entry.
  ASSERT_FALSE(tmux.keys({"TarnWick"}, true));
  s = tmux.waitFor([](const std::string& s) { return contains(s, "Search: TarnWick") && !contains(s, "5) 退出"); });
  EXPECT_TRUE(contains(s, "4) 启动/停止 Tarnwick") && !contains(s, "5) 退出")) << s;

  // Backspace widens it again; the arrows pick the submenu.
  ASSERT_FALSE(tmux.keys({"BSpace", "BSpace", "BSpace", "BSpace", "BSpace", "BSpace", "BSpace", "BSpace"}));
  s = tmux.waitFor([](const std::string& s) { return contains(s, "5) 退出"); });
  ASSERT_FALSE(tmux.keys({"Down", "Down", "Down"}));
  s = tmux.waitFor([](const std::string& s) { return contains(s, "\u25b8 4) 启动/停止 Tarnwick"); });
  ASSERT_FALSE(tmux.keys({"Enter"}));
  s = tmux.waitFor([](const std::string& s) { return contains(s, "3) 返回"); });
  EXPECT_TRUE(contains(s, "\u2714 请选择操作 (可输入序号或使用方向键): 4) 启动/停止 Tarnwick\n"
                          "? 启动/停止 Tarnwick (可输入序号或使用方向键)\n"))
      << s;

  // A number keeps its entry; "back" shows the main menu again.
  ASSERT_FALSE(tmux.keys({"3"}, true));
  s = tmux.waitFor([](const std::string& s) { return contains(s, "Search: 3") && !contains(s, "1) 启动 Tarnwick 服务"); });
  ASSERT_FALSE(tmux.keys({"Enter"}));
  s = tmux.waitFor([](const std::string& s) { return contains(s, "3) 返回\n? 请选择操作"); });
  EXPECT_TRUE(contains(s, "\u2714 启动/停止 Tarnwick (可输入序号或使用方向键): 3) 返回\n? 请选择操作 (可输入序号或使用方向键)\n"))
      << s;

  // Ctrl-C ends the command with the widget's error.
  ASSERT_FALSE(tmux.keys({"C-c"}));
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !std::filesystem::exists(dir.file("exit")) && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(30ms);
  EXPECT_EQ(slurp(dir.file("exit")), "1\n");
  EXPECT_TRUE(hasSuffix(slurp(dir.file("stderr")), "tw-cli: OPERATION_FAILED: 读取选择失败: ^C\n")) << slurp(dir.file("stderr"));
}

using Screen = std::function<bool(const std::string&)>;

Screen shows(std::string text) {
  return [text](const std::string& s) { return contains(s, text); };
}

// How many rows of `history` hold `text`.
int copiesIn(const std::string& history, const std::string& text) {
  int copies = 0;
  for (const std::string& row : split(history, "\n")) copies += contains(row, text) ? 1 : 0;
  return copies;
}

// On a terminal narrower than a line of the menu (at 60 columns the help
// line is wider), with a search text wider than the terminal, or shorter
// than the menu (8 rows: the header, the label, the help and search lines
// and five entries take ten), each redraw replaces the last one row for
// row: after several keys the scroll-back and the screen hold the header
// and the label once. On the short terminal every drawing shows the label
// and the search line, and the entries scroll.
TEST(InstallerMenuTerminal, ANarrowOrShortTerminalKeepsOneDrawing) {
  if (!proc::lookPath("tmux")) GTEST_SKIP() << test::installedProgramMissing("tmux");
  struct Step {
    std::vector<std::string> keys;
    bool literal;
    Screen drawn;  // the screen once the keys are handled
  };
  struct Case {
    const char* name;
    int columns, rows;
    std::vector<Step> steps;
  };
  // The label and the search line, as a terminal of 30 columns shows them.
  auto shortScreen = [](std::string text) -> Screen {
    return [text](const std::string& s) {
      return contains(s, text) && contains(s, "? 请选择操作 (可输入序号或") && contains(s, "\nSearch:");
    };
  };
  const std::string search = std::string(96, 'z') + "1234";
  const Case cases[] = {
      {"60 columns",
       60,
       40,
       {{{"Down", "Down"}, false, shows("\u25b8 3) ")},
        {{"Up"}, false, shows("\u25b8 2) ")},
        {{"tarn"}, true, shows("Search: tarn\n")},
        {{"BSpace"}, false, shows("Search: tar\n")}}},
      {"80 columns and a search of 100 characters",
       80,
       40,
       {{{search}, true, [](const std::string& s) { return contains(s, "z1234\n") && contains(s, "No results"); }},
        {{"Down", "Up", "BSpace", "BSpace"}, false, shows("zz12\n")},
        {{"BSpace"}, false, shows("zzz1\n")}}},
      {"30 columns and 8 rows",
       30,
       8,
       {{{"Down", "Down", "Down", "Down"}, false, shortScreen("\u25b8 5) 退出")},
        {{"Up", "Up", "Up", "Up"}, false, shortScreen("\u25b8 1) 安装/更新 Tarnwick")},
        {{"tarn"}, true, shortScreen("Search: tarn\n")},
        {{"BSpace"}, false, shortScreen("Search: tar\n")},
        {{"Down", "Down", "Down"}, false, shortScreen("\u25b8 4) 启动/停止 Tarnwick")}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeInstallerScript(dir);
    TmuxSession tmux(dir);
    ASSERT_FALSE(tmux.start(dir.file("run.sh"), c.columns, c.rows)) << c.name;
    std::string s = tmux.waitFor(shows("\u25b8 1) "));
    ASSERT_TRUE(contains(s, "\u25b8 1) ")) << c.name << "\n" << s;
    for (const Step& step : c.steps) {
      ASSERT_FALSE(tmux.keys(step.keys, step.literal)) << c.name;
      s = tmux.waitFor(step.drawn);
      ASSERT_TRUE(step.drawn(s)) << c.name << ": after " << join(step.keys, " ") << "\n" << s;
    }
    const std::string history = tmux.history();
    for (const char* line : {"Tarnwick 安装器", "? 请选择操作 (可输入序号或"})
      EXPECT_EQ(copiesIn(history, line), 1) << c.name << ": " << line << "\n" << history;
  }
}

// Whether the screen `s` shows nothing above its one label but the header:
// no row a drawing before left behind.
bool onlyTheHeaderAboveOneLabel(const std::string& s) {
  std::vector<std::string> rows = split(s, "\n");
  size_t at = 0;
  while (at < rows.size() && !hasPrefix(rows[at], "? 请选择操作")) {
    if (!rows[at].empty() && rows[at] != "Tarnwick 安装器") return false;
    ++at;
  }
  return at < rows.size() && copiesIn(s, "? 请选择操作") == 1;
}

// A terminal resized while the menu waits for a key: the menu is drawn anew
// for the new width without a key, over the whole last drawing, which a
// narrower terminal has rewrapped over more rows, and never above it. The
// screen then shows one drawing, with nothing above it but the header, and
// so it does after another key. (What the narrowed terminal pushed into its
// scroll-back to keep the cursor's row, no cursor reaches; a widened one
// keeps all on the screen, and its scroll-back holds one drawing.)
TEST(InstallerMenuTerminal, AResizedTerminalKeepsOneDrawing) {
  if (!proc::lookPath("tmux")) GTEST_SKIP() << test::installedProgramMissing("tmux");
  const std::string wholeLabel = "? 请选择操作 (可输入序号或使用方向键)\n";
  const std::string cutLabel = "? 请选择操作 (可输入序号或使\n";  // 28 of 29 cells: the next character takes two
  struct Case {
    const char* name;
    int fromColumns, toColumns;
    std::string label;  // as the resized terminal shows it
  };
  const Case cases[] = {
      {"80 columns narrowed to 30", 80, 30, cutLabel},
      {"30 columns widened to 80", 30, 80, wholeLabel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeInstallerScript(dir);
    TmuxSession tmux(dir);
    ASSERT_FALSE(tmux.start(dir.file("run.sh"), c.fromColumns, 24));
    std::string s = tmux.waitFor(shows("\u25b8 1) "));
    ASSERT_TRUE(contains(s, "\u25b8 1) ")) << s;
    ASSERT_FALSE(tmux.resize(c.toColumns, 24));
    s = tmux.waitFor(shows(c.label));
    EXPECT_TRUE(contains(s, c.label)) << s;
    EXPECT_TRUE(onlyTheHeaderAboveOneLabel(s)) << s;
    ASSERT_FALSE(tmux.keys({"Down"}));
    s = tmux.waitFor(shows("\u25b8 2) "));
    EXPECT_TRUE(contains(s, c.label)) << s;
    EXPECT_TRUE(onlyTheHeaderAboveOneLabel(s)) << s;
    if (c.toColumns > c.fromColumns) {
      EXPECT_TRUE(contains(s, "Tarnwick 安装器\n" + c.label)) << s;
      const std::string history = tmux.history();
      EXPECT_EQ(copiesIn(history, "Tarnwick 安装器"), 1) << history;
      EXPECT_EQ(copiesIn(history, "? 请选择操作"), 1) << history;
    }
  }
}

// Standard output on another terminal than the keyboard's: the menu is drawn
// to the width of the one it is drawn on (30 columns, the keyboard's has
// 120), so its lines never wrap there and each redraw replaces the last.
TEST(InstallerMenuTerminal, ALineIsCutToTheTerminalDrawnOn) {
  if (!proc::lookPath("tmux")) GTEST_SKIP() << test::installedProgramMissing("tmux");
  TempDir dir;
  for (const char* d : {"home", "programdata", "tmp"}) std::filesystem::create_directories(dir.file(d));
  TmuxSession drawnOn(dir, "drawn");
  ASSERT_FALSE(drawnOn.startCommand("tty > '" + dir.file("tty.tmp") + "'; mv '" + dir.file("tty.tmp") + "' '" +
                                        dir.file("tty") + "'; exec sleep 600",
                                    30, 20));
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !std::filesystem::exists(dir.file("tty")) && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(30ms);
  std::string tty = slurp(dir.file("tty"));
  while (!tty.empty() && tty.back() == '\n') tty.pop_back();
  ASSERT_TRUE(hasPrefix(tty, "/dev/")) << tty;
  std::ofstream(dir.file("run.sh")) << "HOME='" << dir.file("home") << "' PROGRAMDATA='" << dir.file("programdata")
                                    << "' TMPDIR='" << dir.file("tmp") << "' LANG=C.UTF-8 '" << TW_CLI_BINARY
                                    << "' installer >'" << tty << "' 2>'" << dir.file("stderr") << "'\nsleep 60\n";
  TmuxSession keyboard(dir);
  ASSERT_FALSE(keyboard.start(dir.file("run.sh"), 120, 40));
  std::string s = drawnOn.waitFor(shows("\u25b8 1) "));
  ASSERT_TRUE(contains(s, "\u25b8 1) ")) << s;
  ASSERT_FALSE(keyboard.keys({"Down", "Down"}));
  s = drawnOn.waitFor(shows("\u25b8 3) "));
  ASSERT_TRUE(contains(s, "\u25b8 3) ")) << s;
  ASSERT_FALSE(keyboard.keys({"tarn"}, true));
  s = drawnOn.waitFor(shows("Search: tarn\n"));
  ASSERT_TRUE(contains(s, "Search: tarn\n")) << s;
  const std::string history = drawnOn.history();
  EXPECT_EQ(copiesIn(history, "Tarnwick 安装器"), 1) << history;
  EXPECT_EQ(copiesIn(history, "? 请选择操作 (可输入序号或"), 1) << history;
  // The help line, cut to 29 cells, ends its row.
  EXPECT_TRUE(contains(history, "Use the arrow keys to navigat\n")) << history;
  ASSERT_FALSE(keyboard.keys({"C-c"}));
}

// Whether the shell's prompt ("$ ") is the last thing on the screen.
bool atPrompt(const std::string& screen) {
  return hasSuffix("\n" + trimSpace(screen), "\n$");
}

// The state letter of process `pid` ("T" while stopped).
std::string processState(pid_t pid) {
  std::string stat = slurp(format("/proc/%d/stat", pid));
  size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? "" : stat.substr(end + 2, 1);
}

// The menu as a job of an interactive shell, brought to the foreground with
// fg: stopped from outside (SIGTSTP), it shows the cursor again at the
// shell's prompt; started in the background, it changes nothing of the
// terminal and stops before it takes it, as users of the terminal do.
// After fg the cursor is hidden, the list drawn anew, and the
// keys are read raw (a typed "2" narrows the list at once, unechoed).
TEST(InstallerMenuTerminal, AJobGivesTheTerminalBackAndFgTakesItAgain) {
  if (!proc::lookPath("tmux")) GTEST_SKIP() << test::installedProgramMissing("tmux");
  if (!proc::lookPath("bash")) GTEST_SKIP() << test::installedProgramMissing("bash");
  struct Case {
    const char* name;
    bool background;
    int stop;  // the signal that stops the menu shown in the foreground
  };
  // SIGSTOP cannot be caught: the menu leaves the terminal as it had it,
  // and after `fg` takes it again and draws itself anew all the same.
  const Case cases[] = {
      {"stopped from outside", false, SIGTSTP},
      {"started in the background", true, 0},
      {"stopped by SIGSTOP", false, SIGSTOP},
  };
  for (const Case& c : cases) {
    const bool background = c.background;
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const char* d : {"home", "programdata", "tmp", "bin"}) std::filesystem::create_directories(dir.file(d));
    std::filesystem::create_symlink(TW_CLI_BINARY, dir.file("bin/tw-cli"));
    std::ofstream(dir.file("shell.sh")) << "export HOME='" << dir.file("home") << "' PROGRAMDATA='"
                                        << dir.file("programdata") << "' TMPDIR='" << dir.file("tmp")
                                        << "' LANG=C.UTF-8 PATH='" << dir.file("bin")
                                        << "':/usr/bin:/bin PS1='$ '\nexec bash --norc --noprofile -i\n";
    TmuxSession tmux(dir);
    ASSERT_FALSE(tmux.start(dir.file("shell.sh")));
    ASSERT_FALSE(tmux.keys({std::string("tw-cli installer 2>\"$HOME/stderr\"") + (background ? " &" : "")}, true));
    ASSERT_FALSE(tmux.keys({"Enter"}));
    std::string s;
    if (!background) {
      s = tmux.waitFor(shows("5) 退出"));
      ASSERT_TRUE(contains(s, "5) 退出")) << s;
    }

    // tw-cli is the shell's only child.
    const std::string shell = tmux.paneValue("#{pane_pid}");
    pid_t pid = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         pid <= 0 && std::chrono::steady_clock::now() < deadline;) {
      pid = std::atoi(slurp("/proc/" + shell + "/task/" + shell + "/children").c_str());
      if (pid <= 0) std::this_thread::sleep_for(30ms);
    }
    ASSERT_GT(pid, 0) << shell;
    if (background) {
      // It waits for the foreground as a reader of the terminal does, and
      // has left the terminal's modes and cursor alone.
      for (auto deadline = std::chrono::steady_clock::now() + 10s;
           processState(pid) != "T" && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(30ms);
      EXPECT_EQ(processState(pid), "T");
      EXPECT_EQ(tmux.paneValue("#{cursor_flag}"), "1");
    } else {
      EXPECT_EQ(tmux.paneValue("#{cursor_flag}"), "0");
      ASSERT_EQ(::kill(pid, c.stop), 0);
      s = tmux.waitFor([](const std::string& s) { return contains(s, "Stopped") && atPrompt(s); });
      ASSERT_TRUE(contains(s, "Stopped")) << s;
      if (c.stop == SIGTSTP) {
        EXPECT_EQ(tmux.paneValue("#{cursor_flag}"), "1") << "the cursor is shown at the prompt";
      }
    }

    ASSERT_FALSE(tmux.keys({"fg", "Enter"}));
    auto drawnAfterFg = [](const std::string& s) {
      size_t fg = s.rfind("fg\ntw-cli installer");  // the shell names the job it continues
      return fg != std::string::npos && contains(s.substr(fg), "? 请选择操作") && contains(s.substr(fg), "5) 退出");
    };
    s = tmux.waitFor(drawnAfterFg);
    ASSERT_TRUE(drawnAfterFg(s)) << s;
    EXPECT_EQ(tmux.paneValue("#{cursor_flag}"), "0") << "the cursor is hidden again";
    ASSERT_FALSE(tmux.keys({"2"}, true));
    auto narrowed = [](const std::string& s) {
      std::string last = s.substr(std::min(s.size(), s.rfind("? 请选择操作")));
      return contains(last, "Search: 2\n") && contains(last, "\u25b8 2) 卸载 Tarnwick") && !contains(last, "1) 安装");
    };
    s = tmux.waitFor(narrowed);
    EXPECT_TRUE(narrowed(s)) << s;
    // One drawing after `fg`, redrawn in place since.
    EXPECT_EQ(copiesIn(s.substr(std::min(s.size(), s.rfind("fg\ntw-cli installer"))), "? 请选择操作"), 1) << s;

    ASSERT_FALSE(tmux.keys({"C-c"}));
    s = tmux.waitFor(atPrompt);
    ASSERT_FALSE(tmux.keys({"echo \"status $?\""}, true));
    ASSERT_FALSE(tmux.keys({"Enter"}));
    s = tmux.waitFor(shows("status 1\n"));
    EXPECT_TRUE(contains(s, "status 1\n")) << s;
    EXPECT_EQ(tmux.paneValue("#{cursor_flag}"), "1");
  }
}

// A signal sent to tw-cli while the menu waits for a key ends the command
// with the shell's status for it and the select list's failure, and leaves
// the terminal as it was: its modes (stty -g in the pane before and after)
// and the cursor shown. A second signal right after the first, which ends
// the process at once when the first has not ended it yet, does too.
TEST(InstallerMenuTerminal, ASignalEndsTheMenuAndLeavesTheTerminalAsItWas) {
  if (!proc::lookPath("tmux")) GTEST_SKIP() << test::installedProgramMissing("tmux");
  struct Case {
    const char* name;
    int signal;
    int times;
    int status;
    const char* cause;
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, 1, 143, "terminated"},
      {"SIGHUP", SIGHUP, 1, 129, "hangup"},
      {"SIGINT", SIGINT, 1, 130, "interrupt"},
      {"SIGTERM twice", SIGTERM, 2, 143, "terminated"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const char* d : {"home", "programdata", "tmp"}) std::filesystem::create_directories(dir.file(d));
    std::ofstream(dir.file("run.sh")) << "echo $$ > '" << dir.file("pid") << "'\nHOME='" << dir.file("home")
                                      << "' PROGRAMDATA='" << dir.file("programdata") << "' TMPDIR='" << dir.file("tmp")
                                      << "' LANG=C.UTF-8 exec '" << TW_CLI_BINARY << "' installer 2>'"
                                      << dir.file("stderr") << "'\n";
    // The shell around it records the terminal's modes before and after, and
    // the status.
    std::ofstream(dir.file("outer.sh")) << "stty -g > '" << dir.file("before") << "'\n/bin/sh '" << dir.file("run.sh")
                                        << "'\necho $? > '" << dir.file("exit.tmp") << "'\nstty -g > '"
                                        << dir.file("after") << "'\nmv '" << dir.file("exit.tmp") << "' '"
                                        << dir.file("exit") << "'\nsleep 60\n";
    TmuxSession tmux(dir);
    ASSERT_FALSE(tmux.start(dir.file("outer.sh")));
    std::string s = tmux.waitFor([](const std::string& s) { return contains(s, "5) 退出"); });
    ASSERT_TRUE(contains(s, "5) 退出")) << c.name << "\n" << s;
    EXPECT_EQ(tmux.paneValue("#{cursor_flag}"), "0") << c.name << ": the menu hides the cursor";
    pid_t pid = std::atoi(slurp(dir.file("pid")).c_str());
    ASSERT_GT(pid, 0) << c.name;
    for (int i = 0; i < c.times; ++i) ASSERT_EQ(::kill(pid, c.signal), 0) << c.name;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !std::filesystem::exists(dir.file("exit")) && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(30ms);
    EXPECT_EQ(slurp(dir.file("exit")), format("%d\n", c.status)) << c.name;
    EXPECT_EQ(slurp(dir.file("after")), slurp(dir.file("before"))) << c.name;
    EXPECT_FALSE(slurp(dir.file("before")).empty()) << c.name;
    EXPECT_EQ(tmux.paneValue("#{cursor_flag}"), "1") << c.name;
    // A second signal changes nothing: the cleanup runs to the end and the
    // failure is reported.
    const std::string failure = format("tw-cli: OPERATION_FAILED: 读取选择失败: %s\n", c.cause);
    EXPECT_TRUE(hasSuffix(slurp(dir.file("stderr")), failure)) << c.name << ": " << slurp(dir.file("stderr"));
  }
}

// Starts tw-cli installer in a process group of its own, in the terminal's
// background or (given "foreground") handed the terminal, and records its
// process id in "pid" and its status in "exit".
constexpr const char* jobLauncher = R"(import os, signal, subprocess, sys
mode, dirname, program = sys.argv[1:4]
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
env = dict(os.environ, HOME=dirname + "/home", PROGRAMDATA=dirname + "/programdata", TMPDIR=dirname + "/tmp", LANG="C.UTF-8")
child = subprocess.Popen([program, "installer"], process_group=0, env=env, stderr=open(dirname + "/stderr", "w"),
                         preexec_fn=lambda: signal.signal(signal.SIGTTOU, signal.SIG_DFL))
if mode == "foreground":
    os.tcsetpgrp(0, child.pid)
    os.killpg(child.pid, signal.SIGCONT)
with open(dirname + "/pid.tmp", "w") as f: f.write(str(child.pid))
os.rename(dirname + "/pid.tmp", dirname + "/pid")
code = child.wait()
os.tcsetpgrp(0, os.getpgrp())
with open(dirname + "/exit.tmp", "w") as f: f.write(str(code if code >= 0 else 128 - code) + "\n")
os.rename(dirname + "/exit.tmp", dirname + "/exit")
)";

// A menu stopped by job control, then sent a signal and continued (what
// `kill %1` and `timeout` send), ends on the signal: in the background it is
// stopped by its terminal before it draws (the terminal's modes are put
// back as they were), in the foreground by an outside SIGTSTP.
TEST(InstallerMenuTerminal, AStoppedMenuEndsOnASignalOnceContinued) {
  if (!proc::lookPath("tmux")) GTEST_SKIP() << test::installedProgramMissing("tmux");
  struct Case {
    const char* name;
    bool foreground;
    int signal;
    int status;
    const char* cause;
  };
  const Case cases[] = {
      {"background, SIGTERM", false, SIGTERM, 143, "terminated"},
      {"background, SIGINT", false, SIGINT, 130, "interrupt"},
      {"background, SIGHUP", false, SIGHUP, 129, "hangup"},
      {"foreground, SIGTERM", true, SIGTERM, 143, "terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const char* d : {"home", "programdata", "tmp"}) std::filesystem::create_directories(dir.file(d));
    std::ofstream(dir.file("launch.py")) << jobLauncher;
    std::ofstream(dir.file("outer.sh")) << "stty -g > '" << dir.file("before") << "'\npython3 '" << dir.file("launch.py")
                                        << "' " << (c.foreground ? "foreground" : "background") << " '" << dir.path()
                                        << "' '" << TW_CLI_BINARY << "'\nstty -g > '" << dir.file("after.tmp")
                                        << "'\nmv '" << dir.file("after.tmp") << "' '" << dir.file("after")
                                        << "'\nsleep 60\n";
    TmuxSession tmux(dir);
    ASSERT_FALSE(tmux.start(dir.file("outer.sh")));
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !std::filesystem::exists(dir.file("pid")) && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(30ms);
    pid_t pid = std::atoi(slurp(dir.file("pid")).c_str());
    ASSERT_GT(pid, 0);
    if (c.foreground) {
      std::string s = tmux.waitFor([](const std::string& s) { return contains(s, "5) 退出"); });
      ASSERT_TRUE(contains(s, "5) 退出")) << s;
      ASSERT_EQ(::kill(pid, SIGTSTP), 0);
    }
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         processState(pid) != "T" && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(30ms);
    ASSERT_EQ(processState(pid), "T");
    ASSERT_EQ(::kill(pid, c.signal), 0);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !std::filesystem::exists(dir.file("after")) && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(30ms);
    if (!std::filesystem::exists(dir.file("exit"))) ::kill(pid, SIGKILL);
    EXPECT_EQ(slurp(dir.file("exit")), format("%d\n", c.status));
    EXPECT_EQ(slurp(dir.file("after")), slurp(dir.file("before")));
    EXPECT_TRUE(hasSuffix(slurp(dir.file("stderr")), format("tw-cli: OPERATION_FAILED: 读取选择失败: %s\n", c.cause)))
        << slurp(dir.file("stderr"));
  }
}

}  // namespace
}  // namespace tw
