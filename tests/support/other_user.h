// Another local user (uid 65534) playing the removal race on a folder that
// users share: the swap program (tests/fixtures/other_user_swap.cpp) started
// as that user, and what it reports. Needs root.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/strings.h"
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

// A folder of root's outside every tree that is removed, with four files.
inline void makeVictim(const std::string& dir) {
  ASSERT_FALSE(fs::mkdirAll(dir, 0755));
  for (const char* name : {"a", "b", "c", "d"}) ASSERT_FALSE(fs::writeFile(dir + "/" + name, "precious"));
}

}  // namespace tw::test
