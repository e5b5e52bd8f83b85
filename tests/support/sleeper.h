// A child that only sleeps, for tests of signals and process groups, and
// whether a process has ended.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <string>

#include "platform/process.h"
#include "support/read_file.h"

namespace tw::test {

// Starts `sleep 30`, in a process group of its own when `group` is set.
inline proc::Child startSleeper(bool group) {
  proc::Command cmd;
  cmd.name = "sleep";
  cmd.args = {"30"};
  cmd.input = proc::Command::Input::Null;
  cmd.newProcessGroup = group;
  auto child = proc::start(cmd);
  EXPECT_TRUE(child) << child.error().text();
  return child ? std::move(*child) : proc::Child();
}

// Whether `pid` has ended: gone, or a zombie nobody has reaped yet.
inline bool processEnded(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  size_t close = stat->rfind(')');
  return close == std::string::npos || stat->substr(close + 2, 1) == "Z";
}

}  // namespace tw::test
