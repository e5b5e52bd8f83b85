// A child that only sleeps, for tests of signals and process groups.
#pragma once

#include <gtest/gtest.h>

#include "platform/process.h"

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

}  // namespace tw::test
