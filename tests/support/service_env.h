// Test helpers for service management: a private home, program-data and
// temporary directory, fake programs on PATH, answers on standard input,
// replaced hooks, captured output writers and an in-process service manager.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/core/errors.h"
#include "app/frame/cli.h"
#include "app/service/native/service_manager.h"
#include "app/service/service_config.h"
#include "platform/io.h"
#include "support/service_test_support.h"

namespace tw::test {

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeText(const std::string& path, const std::string& text, unsigned mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

inline bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The scoped replacements of the service tests.
template <class T>
using HookGuard = testing::ScopedValue<T>;
using EnvGuard = testing::ScopedEnv;

// A private world: HOME, PROGRAMDATA and TMPDIR in one temporary directory,
// and PATH holding only a directory of fake programs and the system's
// /usr/bin and /bin (never /usr/local/bin, which has a real docker client).
class ServiceWorld {
 public:
  ServiceWorld()
      : root_(makeRoot()),
        home_("HOME", root_ + "/home"),
        programData_("PROGRAMDATA", root_ + "/programdata"),
        tmp_("TMPDIR", root_ + "/tmp"),
        path_("PATH", root_ + "/bin:/usr/bin:/bin") {
    for (const char* d : {"/home", "/programdata", "/tmp", "/bin"}) std::filesystem::create_directories(root_ + d);
  }
  ~ServiceWorld() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ServiceWorld(const ServiceWorld&) = delete;
  ServiceWorld& operator=(const ServiceWorld&) = delete;

  const std::string& root() const { return root_; }
  std::string home() const { return root_ + "/home"; }
  std::string tmp() const { return root_ + "/tmp"; }
  std::string bin() const { return root_ + "/bin"; }
  std::string composeFile() const { return home() + "/.tarnwick/compose/docker-compose.yml"; }
  std::string installDir() const { return root_ + "/programdata/Tarnwick/bin"; }
  std::string serviceConfig() const { return root_ + "/programdata/Tarnwick/service.json"; }
  // Everything an installation may leave in the temporary directory.
  std::vector<std::string> tmpEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp())) names.push_back(e.path().filename().string());
    return names;
  }

  // A fake program in the PATH directory.
  void program(const std::string& name, const std::string& body) const {
    writeText(bin() + "/" + name, "#!/bin/sh\n" + body, 0755);
  }

  // A fake docker that logs every call as one line to docker.log and
  // answers from files: "docker.ps" (ids for compose ps -q), "docker.running"
  // (inspect output) and "docker.fail-<word>" (exit status for a call whose
  // words hold <word>).
  void fakeDocker() const {
    program("docker", "log=" + root_ + "/docker.log\n" + "dir=" + root_ +
                          "\n"
                          "echo \"$*\" >> \"$log\"\n"
                          "for w in \"$@\"; do\n"
                          "  if [ -f \"$dir/docker.fail-$w\" ]; then exit $(cat \"$dir/docker.fail-$w\"); fi\n"
                          "done\n"
                          "case \"$*\" in\n"
                          "  *' ps -q '*) [ -f \"$dir/docker.ps\" ] && cat \"$dir/docker.ps\" ;;\n"
                          "  inspect*) cat \"$dir/docker.running\" ;;\n"
                          "esac\n"
                          "exit 0\n");
  }
  std::vector<std::string> dockerCalls() const {
    std::vector<std::string> lines;
    std::istringstream in(readText(root_ + "/docker.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void dockerAnswer(const std::string& name, const std::string& text) const { writeText(root_ + "/" + name, text); }

 private:
  static std::string makeRoot() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tw-svc-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    return ::mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
  }

  std::string root_;
  EnvGuard home_, programData_, tmp_, path_;
};

// Standard input reading the given answers for the guard's lifetime.
class StdinAnswers {
 public:
  explicit StdinAnswers(const std::string& text) {
    saved_ = ::dup(STDIN_FILENO);
    char path[] = "/tmp/tw-stdin-XXXXXX";
    int fd = ::mkstemp(path);
    (void)!::write(fd, text.data(), text.size());
    ::lseek(fd, 0, SEEK_SET);
    ::unlink(path);
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
  }
  ~StdinAnswers() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  StdinAnswers(const StdinAnswers&) = delete;
  StdinAnswers& operator=(const StdinAnswers&) = delete;

 private:
  int saved_ = -1;
};

// The frame's output writers as buffers for the guard's lifetime.
class CapturedWriters {
 public:
  CapturedWriters()
      : out_(cliOutput), err_(cliErrorOutput), readiness_(readinessOutput), health_(healthStatusOutput) {
    cliOutput = &out;
    cliErrorOutput = &err;
    readinessOutput = &readiness;
    healthStatusOutput = &health;
  }
  ~CapturedWriters() {
    cliOutput = out_;
    cliErrorOutput = err_;
    readinessOutput = readiness_;
    healthStatusOutput = health_;
  }
  CapturedWriters(const CapturedWriters&) = delete;
  CapturedWriters& operator=(const CapturedWriters&) = delete;

  BufferWriter out, err, readiness, health;

 private:
  Writer *out_, *err_, *readiness_, *health_;
};

// An in-process service manager with one service slot.
struct FakeServiceManager {
  bool installed = false;
  bool running = false;
  std::vector<std::string> calls;        // "install", "uninstall", "status", "start", "stop"
  std::map<std::string, Error> failures; // next failure of an operation (consumed)
  std::vector<serviceDefinition> definitions;

  Error take(const std::string& op) {
    calls.push_back(op);
    auto it = failures.find(op);
    if (it == failures.end()) return Error();
    Error err = it->second;
    failures.erase(it);
    return err;
  }

  class Handle final : public systemService {
   public:
    explicit Handle(FakeServiceManager& m) : m_(m) {}
    Error Install() override {
      if (Error e = m_.take("install")) return e;
      if (m_.installed) return newError("service tarnwick already exists");
      m_.installed = true;
      return Error();
    }
    Error Uninstall() override {
      if (Error e = m_.take("uninstall")) return e;
      if (!m_.installed) return errServiceNotInstalled();
      m_.installed = m_.running = false;
      return Error();
    }
    serviceStatusResult Status() override {
      if (Error e = m_.take("status")) return {serviceStatus::unknown, e};
      if (!m_.installed) return {serviceStatus::unknown, errServiceNotInstalled()};
      return {m_.running ? serviceStatus::running : serviceStatus::stopped, Error()};
    }
    Error Start() override {
      if (Error e = m_.take("start")) return e;
      m_.running = true;
      return Error();
    }
    Error Stop() override {
      if (Error e = m_.take("stop")) return e;
      m_.running = false;
      return Error();
    }

   private:
    FakeServiceManager& m_;
  };

  auto factory() {
    return [this](std::shared_ptr<serviceProgram>, const serviceDefinition& d) -> Expected<systemServiceHandle> {
      definitions.push_back(d);
      return systemServiceHandle(std::make_shared<Handle>(*this));
    };
  }
};

using serviceFactory =
    std::function<Expected<systemServiceHandle>(std::shared_ptr<serviceProgram>, const serviceDefinition&)>;
using flagHook = std::function<bool()>;

// The setup the install, uninstall, control and status tests start from: a
// private world, captured output and no router.
struct ServiceFixture {
  ServiceWorld world;
  CapturedWriters out;
  HookGuard<flagHook> router{isOpenWrtPlatform, [] { return false; }};
};

// The same with an in-process service manager behind one factory hook (the
// installer's, the uninstaller's or the control's).
struct ManagedServiceFixture : ServiceFixture {
  explicit ManagedServiceFixture(serviceFactory& hook) : factory(hook, manager.factory()) {}
  FakeServiceManager manager;
  HookGuard<serviceFactory> factory;
};

}  // namespace tw::test
