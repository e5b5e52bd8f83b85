// Test helpers for the Maven and Gradle adapters: a temporary workspace with
// a home, a project directory and files in it, the built tw-cli run there
// with a controlled environment, and in-process scoped changes of the
// environment and the current directory.
#pragma once

#include "support/scoped.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/fake_service.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/process.h"
#include "support/cli_runner.h"

namespace tw::test {

// temp/home (HOME), temp/project (the current directory of runs), temp/tmp
// (TMPDIR) and PROGRAMDATA = temp (no installed service configuration).
class JvmWorkspace {
 public:
  JvmWorkspace() {
    (void)fs::mkdirAll(home());
    (void)fs::mkdirAll(project());
    (void)fs::mkdirAll(tmp());
  }
  std::string root() const { return dir_.path(); }
  std::string home() const { return dir_.file("home"); }
  std::string project() const { return dir_.file("project"); }
  std::string tmp() const { return dir_.file("tmp"); }
  std::string path(const std::string& relative) const { return dir_.file(relative); }

  // Writes root-relative `relative`, creating its directories.
  void write(const std::string& relative, const std::string& content, unsigned mode = 0644) const {
    std::string full = path(relative);
    (void)fs::mkdirAll(fs::dirName(full));
    (void)fs::writeFile(full, content, mode);
    ::chmod(full.c_str(), mode);
  }

  // The environment of a run: nothing from this process but what is listed.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}, const std::string& path = "/usr/bin:/bin") const {
    std::vector<std::string> out = {"PATH=" + path, "HOME=" + home(), "TMPDIR=" + tmp(), "PROGRAMDATA=" + root()};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }

  // Runs the built tw-cli in `dir` (default: the project) with `env`.
  ProcessRun run(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 std::optional<std::string> dir = std::nullopt) const {
    return runProgramIn(dir ? *dir : project(), TW_CLI_BINARY, args, env);
  }

  // The route that `tw-cli --explain --json` plans: "routed" (accelerated),
  // "offline" (local, but configured for the gateway) or "native".
  std::string explainRoute(const std::vector<std::string>& command, const std::vector<std::string>& env,
                           std::string* failure = nullptr) const {
    std::vector<std::string> args = {"--explain", "--json"};
    args.insert(args.end(), command.begin(), command.end());
    ProcessRun r = run(args, env);
    auto doc = json::parse(r.out);
    if (r.exitCode != 0 || !doc) {
      if (failure) *failure = r.out + r.err;
      return "error";
    }
    const json::Value* policy = doc->find("policy");
    const json::Value* replacements = doc->find("url_replacements");
    if (policy && policy->asString() == "accelerated_network") return "routed";
    if (replacements && !replacements->isNull()) return "offline";
    return "native";
  }

 private:
  tw::testing::TempDir dir_;
};

using ScopedEnv = tw::testing::ScopedEnv;

// Changes the current directory for a scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf)) old_ = buf;
    ok_ = ::chdir(dir.c_str()) == 0;
  }
  ~ScopedCwd() {
    if (!old_.empty()) (void)::chdir(old_.c_str());
  }
  bool ok() const { return ok_; }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string old_;
  bool ok_ = false;
};

}  // namespace tw::test
