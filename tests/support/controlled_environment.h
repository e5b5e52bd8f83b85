// In-process stand-ins for `env -i` and `cd` around one test: the machine's
// own proxy and certificate variables would otherwise decide the routing.
#pragma once

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tw::test {

// Replaces the whole process environment with `entries` (KEY=VALUE) until
// the guard goes.
class ControlledEnvironment {
 public:
  explicit ControlledEnvironment(const std::vector<std::string>& entries) : saved_(proc::environment()) {
    apply(entries);
  }
  ControlledEnvironment(const ControlledEnvironment&) = delete;
  ControlledEnvironment& operator=(const ControlledEnvironment&) = delete;
  ~ControlledEnvironment() { apply(saved_); }

  static void set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

 private:
  static void apply(const std::vector<std::string>& entries) {
    ::clearenv();
    for (const std::string& entry : entries) {
      size_t eq = entry.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
  }
  std::vector<std::string> saved_;
};

// Changes the working directory until the guard goes.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& dir) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf)) saved_ = buf;
    ok_ = ::chdir(dir.c_str()) == 0;
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;
  ~WorkingDirectory() {
    if (!saved_.empty() && ::chdir(saved_.c_str()) != 0) std::abort();
  }
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_ = false;
};

}  // namespace tw::test
