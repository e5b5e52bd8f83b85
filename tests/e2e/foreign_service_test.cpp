// Another local account (uid 65534) serving where tw-cli looks for its
// service: on the default ports 127.0.0.1:5003 and 5443 (in a network
// namespace of the test's own, so nothing of this machine holds them), or on
// the ports an installed service.json names. tw-cli sends that account
// nothing and takes nothing from it: `download` goes to the origin as with
// no service, `status` reports the service unhealthy and names the port,
// and a routed tool run stops before the tool. The relay's tunnel to a
// gateway that another account took during the run is refused too.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "fixtures/fake_service.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/strings.h"
#include "support/cli_runner.h"
#include "support/other_user.h"
#include "support/private_network.h"
#include "support/read_file.h"

namespace tw {
namespace {

using testing::FakeService;
using testing::TempDir;

// The refusal of a connection to 127.0.0.1:PORT that another account listens on.
std::string refusalOf(int port) {
  return format("127.0.0.1:%d is not the service: another account (uid 65534) listens on it", port);
}

// Where another account's service stands: the default ports, or ephemeral
// ones named by the installed service.json.
struct Placement {
  std::string name;
  bool defaultPorts;
};
const Placement placements[] = {{"the default ports", true}, {"an installed service's ports", false}};

// One row's world: a private network when the default ports are used, the
// other account's fake service on them, a private home, program data,
// temporary folder and PATH.
class ForeignWorld {
 public:
  ForeignWorld(const Placement& where, const std::string& script) {
    if (::geteuid() != 0) {
      skip_ = "another user needs root";
      return;
    }
    if (where.defaultPorts) {
      network_.emplace();
      if (!network_->ok()) {
        skip_ = "no private network: " + network_->error();
        return;
      }
    }
    FakeService::Options options;
    options.script = script;
    options.runAs = test::otherUserID;
    if (where.defaultPorts) {
      options.adminPort = 5003;
      options.gatewayPort = 5443;
    }
    foreign_.emplace(options);
    for (const char* sub : {"Tarnwick", "bin", "home", "record"}) EXPECT_FALSE(fs::mkdirAll(dir.file(sub)));
    if (!where.defaultPorts && foreign_->ok()) {
      EXPECT_FALSE(fs::writeFile(dir.file("Tarnwick/service.json"), foreign_->serviceConfig()));
    }
  }

  const std::string& skipped() const { return skip_; }
  FakeService& foreign() { return *foreign_; }

  std::vector<std::string> env() const {
    return {"PATH=" + dir.file("bin") + ":/usr/bin:/bin", "HOME=" + dir.file("home"), "PROGRAMDATA=" + dir.path(),
            "TMPDIR=" + dir.path()};
  }

  TempDir dir;

 private:
  std::string skip_;
  std::optional<test::privateNetwork> network_;  // entered first, left last
  std::optional<FakeService> foreign_;
};

#define SKIP_UNLESS_READY(world)                                             \
  if (!(world).skipped().empty()) GTEST_SKIP() << (world).skipped();        \
  ASSERT_TRUE((world).foreign().ok()) << (world).foreign().error()

// The text in `path`, or "" when it cannot be read.
std::string foreignFileText(const std::string& path) {
  auto text = test::readFile(path);
  return text ? *text : "";
}

std::string foreignResultText(const json::Value& v, const std::string& key) {
  const json::Value* m = v.find(key);
  return m && m->isString() ? m->asString() : std::string();
}

// The other account's service plans every file to routes of its own, both
// serving its bytes (the origin candidate as much as the accelerated one).
const std::string foreignPlans = R"({"admin": {
  "POST /api/skeinroute/plan": {"plan_to": "/theirs"},
  "/theirs/*": {"body": "the other account's bytes"},
  "/proxy/*": {"body": "the other account's bytes"}
}})";

// `download` with the other account on the admin URL it would use (the
// default, or --admin-url): the plan request never leaves, auto mode takes
// the origin as with no service, accelerated mode fails as not ready, and
// no file holds the other account's bytes.
TEST(ForeignService, DownloadGoesToTheOriginAsWithNoService) {
  for (const Placement& where : placements) {
    SCOPED_TRACE(where.name);
    ForeignWorld w(where, foreignPlans);
    SKIP_UNLESS_READY(w);
    FakeService origin(R"({"admin": {"/file": {"body": "the origin's bytes"}}})");
    ASSERT_TRUE(origin.ok()) << origin.error();
    const int adminPort = w.foreign().adminPort();
    const std::string planError =
        format("Post \"http://127.0.0.1:%d/api/skeinroute/plan\": ", adminPort) + refusalOf(adminPort);
    struct Case {
      std::string mode;
      int code;
      std::string status, strategy;
    } cases[] = {
        {"auto", 0, "ok", "direct_fallback"},
        {"race", 0, "ok", "direct_fallback"},
        {"accelerated", 30, "service_not_ready", "accelerated"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.mode);
      const std::string out = w.dir.file("out-" + c.mode + ".bin");
      std::vector<std::string> args = {"download", "--json", "--progress", "none", "--mode", c.mode, "-O", out};
      if (!where.defaultPorts) args.insert(args.end(), {"--admin-url", w.foreign().adminURL()});
      args.push_back(origin.adminURL() + "/file");
      auto run = test::runCLI(args, w.env());
      EXPECT_EQ(run.exitCode, c.code) << run.out << run.err;
      auto result = json::parse(run.out);
      ASSERT_TRUE(result) << run.out << run.err;
      EXPECT_EQ(foreignResultText(*result, "status"), c.status);
      EXPECT_EQ(foreignResultText(*result, "strategy"), c.strategy);
      if (c.code == 0) {
        EXPECT_EQ(foreignResultText(*result, "selected"), "origin");
        EXPECT_EQ(foreignResultText(*result, "fallback_reason"), "tarnwick_plan_unavailable: " + planError);
        EXPECT_EQ(foreignFileText(out), "the origin's bytes");
      } else {
        EXPECT_EQ(foreignResultText(*result, "error"), planError);
        EXPECT_FALSE(std::filesystem::exists(out));
      }
    }
    EXPECT_TRUE(w.foreign().requests().empty()) << "a request reached the other account";
  }
}

// `status` with the other account on the service's ports: unhealthy, each
// probe naming the port another account listens on, and no version of
// theirs shown.
TEST(ForeignService, StatusReportsThePortAsNotTheService) {
  for (const Placement& where : placements) {
    SCOPED_TRACE(where.name);
    ForeignWorld w(where, "{}");
    SKIP_UNLESS_READY(w);
    const int admin = w.foreign().adminPort(), gateway = w.foreign().gatewayPort();
    auto run = test::runCLI({"status"}, w.env());
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_TRUE(hasPrefix(run.out, "Tarnwick: unhealthy\n")) << run.out;
    EXPECT_NE(run.out.find("Endpoints: summary=failed mirrors=failed registry=failed\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Version:"), std::string::npos) << run.out;
    for (const std::string& line :
         {format("Error: summary: Get \"http://127.0.0.1:%d/api/summary\": ", admin) + refusalOf(admin),
          format("Error: registry: Get \"https://127.0.0.1:%d/v2/\": ", gateway) + refusalOf(gateway)})
      EXPECT_NE(run.out.find(line + "\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "tw-cli: OPERATION_FAILED: Tarnwick is unhealthy\n");
    EXPECT_TRUE(w.foreign().requests().empty()) << "a request reached the other account";
  }
}

// A fake npm that records that it ran and then asks its registry through
// the relay: the exit status of curl goes to RECORD/curl.rc.
std::string recordingNpm(const std::string& record, const std::string& beforeCurl = "") {
  return "#!/bin/sh\n"
         ": > '" + record + "/npm.ran'\n" + beforeCurl +
         "curl -sS -k --max-time 20 \"$npm_config_registry/v2/\" > '" + record + "/curl.out' 2> '" + record +
         "/curl.err'\n"
         "echo $? > '" + record + "/curl.rc'\n";
}

// A routed tool run with the other account on the service's ports: the
// readiness check finds no service (every probe fails), npm never runs, and
// the other account is sent nothing.
TEST(ForeignService, ARoutedToolRunStopsBeforeTheTool) {
  for (const Placement& where : placements) {
    SCOPED_TRACE(where.name);
    ForeignWorld w(where, "{}");
    SKIP_UNLESS_READY(w);
    ASSERT_FALSE(fs::writeFile(w.dir.file("bin/npm"), recordingNpm(w.dir.file("record")), 0755));
    auto run = test::runCLI({"npm", "install", "left-pad"}, w.env());
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("Tarnwick health: failed reason=summary,mirrors,registry\n"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(w.dir.file("record/npm.ran")));
    EXPECT_TRUE(w.foreign().requests().empty()) << "a request reached the other account";
  }
}

// The service is ours when the run starts, and another account takes its
// gateway port while the tool runs: the relay's tunnel to the gateway
// refuses that listener (502) and sends it nothing.
TEST(ForeignService, TheRelayRefusesAGatewayTakenDuringTheRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root";
  TempDir dir;
  for (const char* sub : {"Tarnwick", "bin", "home", "record"}) ASSERT_FALSE(fs::mkdirAll(dir.file(sub)));
  FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  ASSERT_FALSE(fs::writeFile(dir.file("Tarnwick/service.json"), svc.serviceConfig()));
  const std::string record = dir.file("record");
  // npm says it runs, then waits (20 s at most) for the swap.
  ASSERT_FALSE(fs::writeFile(
      dir.file("bin/npm"),
      recordingNpm(record, "i=0; while [ ! -e '" + record + "/go' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"),
      0755));
  proc::Command cmd;
  cmd.name = TW_CLI_BINARY;
  cmd.args = {"npm", "install"};
  cmd.env = std::vector<std::string>{"PATH=" + dir.file("bin") + ":/usr/bin:/bin", "HOME=" + dir.file("home"),
                                     "PROGRAMDATA=" + dir.path(), "TMPDIR=" + dir.path()};
  cmd.input = proc::Command::Input::Null;
  cmd.out.mode = proc::Output::Mode::Null;
  cmd.err.mode = proc::Output::Mode::Null;
  auto owner = proc::start(cmd);
  ASSERT_TRUE(owner) << owner.error().text();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(record + "/npm.ran") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(record + "/npm.ran"));
  const int gateway = svc.gatewayPort();
  svc.stop();
  test::otherUserListener foreign(dir.file("foreign.log"), {.port = gateway});
  ASSERT_EQ(foreign.port(), gateway);
  ASSERT_FALSE(fs::writeFile(record + "/go", ""));
  (void)owner->wait(Context::background().withTimeout(std::chrono::seconds(30)));
  const std::string curlErr = foreignFileText(record + "/curl.err");
  EXPECT_NE(foreignFileText(record + "/curl.rc"), "0\n") << curlErr;
  EXPECT_NE(curlErr.find("502"), std::string::npos) << curlErr;
  EXPECT_EQ(foreign.bytesReceived(), 0u);
}

}  // namespace
}  // namespace tw
