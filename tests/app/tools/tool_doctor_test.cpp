// The tool doctor in process, with the executable lookup, the version
// reads, the health probe, the capability reader and the router detection
// replaced.
#include <gtest/gtest.h>

#include "app/core/cli_failure.h"
#include "app/core/errors.h"
#include "app/frame/cli.h"
#include "app/service/health.h"
#include "app/service/service_capabilities.h"
#include "app/service/service_config.h"
#include "app/tools/brew_local_routing.h"
#include "app/tools/tool_doctor.h"
#include "app/tools/tool_gateway.h"
#include "app/tools/tool_plan.h"
#include "platform/format.h"
#include "platform/process.h"
#include "support/cli_runner.h"
#include "support/service_test_support.h"

namespace tw {
namespace {

using testing::ScopedValue;

// Replaces five hooks for every test: the gateway port is fixed at "5443", and the lookup, health,
// capability and router lambdas read the public fields below each time they are called, so a test
// changes a field instead of installing a new hook.
class ToolDoctorTest : public ::testing::Test {
 protected:
  ToolDoctorTest()
      : port_(resolveToolGatewayPort, [] { return Expected<std::string>(std::string("5443")); }),
        look_(lookPathForToolDoctor,
              [this](const std::string& name) -> Expected<std::string> {
                // A set lookError makes the executable check fail with that error instead of
                // returning a path.
                if (lookError) return lookError;
                // For example, "brew" gives "/opt/bin/brew", which is the message of the
                // executable check in the brew JSON report below.
                return "/opt/bin/" + name;
              }),
        health_(checkHealthForToolDoctor, [this](const Context&) { return health; }),
        capabilities_(readServiceCapabilitiesForTool,
                      [this](const Context&) -> Expected<serviceCapabilitySet> {
                        // capabilityError takes precedence over capabilitySet, so a test can
                        // simulate a failed read without clearing the set.
                        if (capabilityError) return capabilityError;
                        return capabilitySet;
                      }),
        router_(isOpenWrtPlatform, [this] { return router; }) {
    // With these defaults every service check passes; the version shows up as "ok version=1.2.3"
    // in the text report.
    health.SummaryOK = health.MirrorsOK = health.RegistryOK = true;
    health.Version = "1.2.3";
    capabilitySet.SchemaVersion = 1;
    // npm requires both of these names, as the missing lists in CapabilityMessages show, so npm
    // passes the capability stage by default.
    capabilitySet.Capabilities = {"download-gateway.v1", "route.npm.v1"};
  }

  // The hook lambdas read these fields only when runToolDoctor calls them, so changing them after
  // construction affects the next run.
  Error lookError;
  HealthResult health;
  serviceCapabilitySet capabilitySet;
  Error capabilityError;
  // Router detection answers false unless a test sets this, which switches the capability failure
  // to its package-managed form.
  bool router = false;
  test::CapturedOutput output;

 private:
  // Declared after the fields the lambdas read; those fields already hold their defaults from the
  // constructor body before any hook can run.
  ScopedValue<decltype(resolveToolGatewayPort)> port_;
  ScopedValue<decltype(lookPathForToolDoctor)> look_;
  ScopedValue<healthChecker> health_;
  ScopedValue<capabilityReader> capabilities_;
  ScopedValue<std::function<bool()>> router_;
};

// Version 4.3.0 is below the 5.0.0 minimum, so the tool_version stage fails.
TEST_F(ToolDoctorTest, BrewTooOldInJSON) {
  // This replacement covers only this test, on top of the fixture's hooks.
  ScopedValue<decltype(readBrewVersionOutput)> brew(
      readBrewVersionOutput, [](const Context&) -> Expected<std::string> { return std::string("Homebrew 4.3.0\n"); });

  Error err = runToolDoctor({"brew", "--json"});
  // "checks" ends at tool_version even though "stages" lists the service stages: once a stage
  // fails, the later stages are not run or reported. The action and code keys appear only on the
  // failing check.
  EXPECT_EQ(output.outBuf.str(),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"tool\": \"brew\",\n"
            "  \"overall\": \"fail\",\n"
            "  \"policy\": \"accelerated_network\",\n"
            "  \"stages\": [\n"
            "    \"tool_version\",\n"
            "    \"service_health\",\n"
            "    \"service_capabilities\",\n"
            "    \"execute\"\n"
            "  ],\n"
            "  \"checks\": [\n"
            "    {\n"
            "      \"id\": \"executable\",\n"
            "      \"status\": \"pass\",\n"
            "      \"message\": \"/opt/bin/brew\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"tool_version\",\n"
            "      \"status\": \"fail\",\n"
            "      \"message\": \"tw-cli brew requires >= 5.0.0 for process-local curl routing; upgrade Homebrew "
            "before retrying\",\n"
            "      \"action\": \"upgrade brew to >= 5.0.0\",\n"
            "      \"code\": \"TOOL_VERSION_UNSUPPORTED\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // The returned error carries a cliFailure whose message adds "doctor found tw-cli brew is not
  // ready: " in front of the check's message.
  auto* failure = findError<cliFailure>(err);
  ASSERT_NE(failure, nullptr) << err.text();
  EXPECT_EQ(failure->Code, "TOOL_VERSION_UNSUPPORTED");
  EXPECT_EQ(failure->Message,
            "doctor found tw-cli brew is not ready: tw-cli brew requires >= 5.0.0 for process-local curl routing; "
            "upgrade Homebrew before retrying");
  EXPECT_EQ(failure->NextAction, "upgrade brew to >= 5.0.0");
  // A version failure gives an action but no command to run.
  EXPECT_TRUE(failure->NextCommand.empty());
  // Exit status 1, and the error is not marked as already reported, although the JSON report has
  // been written.
  EXPECT_EQ(ExitCode(err), 1);
  EXPECT_FALSE(findAlreadyReported(err).value_or(false));
}

// The tool-run gate fails while the doctor gate passes, and the result is PASS, so the doctor
// calls checkMiseVersionForDoctor and not checkMiseVersionForTool.
TEST_F(ToolDoctorTest, MiseUsesTheDoctorsOwnGate) {
  ScopedValue<decltype(checkMiseVersionForTool)> tool(checkMiseVersionForTool,
                                                      [](const Context&) { return newError("tool gate"); });
  ScopedValue<decltype(checkMiseVersionForDoctor)> doctor(checkMiseVersionForDoctor,
                                                          [](const Context&) { return Error(); });
  // The capabilities are exactly mise's required list, which makes the count in the text report 8.
  capabilitySet.Capabilities = findToolProfile("mise")->RequiredCapabilities;

  // Without --json, each check prints one "PASS  id: message" line, and a "Result:" line follows.
  EXPECT_FALSE(runToolDoctor({"mise"}));
  EXPECT_EQ(output.outBuf.str(),
            "PASS  executable: /opt/bin/mise\n"
            "PASS  tool_version: >= 2026.4.23\n"
            "PASS  service_health: ok version=1.2.3\n"
            "PASS  service_capabilities: schema 1; 8 required capabilities present\n"
            "Result: PASS\n");
}

// The cases show that missing names are reported before a schema mismatch: schema 2 with a full
// set gives "incompatible schema 2", but schema 2 with {"x"} lists the missing names instead. The
// missing list keeps a fixed order, with download-gateway.v1 before route.npm.v1.
TEST_F(ToolDoctorTest, CapabilityMessages) {
  struct Case {
    int schema;
    std::vector<std::string> names;
    std::string message;
  };
  const Case cases[] = {
      {2, {"download-gateway.v1", "route.npm.v1"}, "incompatible schema 2"},
      {2, {"x"}, "missing: download-gateway.v1, route.npm.v1"},
      {1, {"route.npm.v1"}, "missing: download-gateway.v1"},
  };
  for (const Case& c : cases) {
    // The output buffer is shared, so it is cleared each time to let find see only this case's
    // report.
    output.outBuf.clear();
    capabilitySet.SchemaVersion = c.schema;
    capabilitySet.Capabilities = c.names;
    Error err = runToolDoctor({"npm"});
    // The error text has the form "CODE: message; next action: command".
    EXPECT_EQ(err.text(), "SERVICE_UPGRADE_REQUIRED: doctor found tw-cli npm is not ready: " + c.message +
                              "; next action: tw-cli service upgrade");
    // In the text report a failing check is followed by an indented "next:" line and "Result:
    // FAIL".
    EXPECT_NE(output.outBuf.str().find("FAIL  service_capabilities: " + c.message +
                                       "\n      next: tw-cli service upgrade\nResult: FAIL\n"),
              std::string::npos)
        << output.outBuf.str();
  }

  // A read error is the message; on a router the package manager owns upgrades.
  capabilityError = newError("capabilities: connection refused");
  // When the capabilities cannot be read on a router, the message is the read error unchanged, the
  // code becomes OPENWRT_PACKAGE_MANAGED, the action points to the package manager, and there is
  // no next command.
  router = true;
  output.outBuf.clear();
  Error err = runToolDoctor({"npm", "--json"});
  auto* failure = findError<cliFailure>(err);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->Code, "OPENWRT_PACKAGE_MANAGED");
  EXPECT_EQ(failure->NextAction, "use opkg/Orbfen");
  EXPECT_TRUE(failure->NextCommand.empty());
  EXPECT_NE(output.outBuf.str().find("\"message\": \"capabilities: connection refused\",\n"
                                     "      \"action\": \"use opkg/Orbfen\",\n"
                                     "      \"code\": \"OPENWRT_PACKAGE_MANAGED\"\n"),
            std::string::npos)
      << output.outBuf.str();
}

// The message is "failed reason=registry: " followed by the error string, which itself begins with
// "registry:", hence the doubled word.
TEST_F(ToolDoctorTest, UnhealthyServiceMessageListsTheErrors) {
  health.RegistryOK = false;
  health.Errors = {"registry: <refused> & gone"};
  Error err = runToolDoctor({"npm", "--json"});
  // Only the presence of an error is checked here; its code is left open.
  ASSERT_TRUE(err);
  // The JSON report keeps angle brackets and ampersands as they are.
  EXPECT_NE(output.outBuf.str().find("\"message\": \"failed reason=registry: registry: <refused> & gone"),
            std::string::npos)
      << output.outBuf.str();
}

// A usage error comes from any of these: no tool word, an extra word after the tool or after
// --json, or the single-dash "-json". The tool word is the only positional argument, and "--json"
// is the only option.
TEST_F(ToolDoctorTest, ArgumentsAndPlanningErrorsPrintNothing) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"npm", "extra"}, {"npm", "--json", "extra"}, {"npm", "-json"}}) {
    EXPECT_EQ(runToolDoctor(args).text(), "usage: tw-cli doctor <npm|go|pip|uv|brew|mise|git> [--json]");
  }
  // Tool words are case-sensitive: "Git" is not git.
  EXPECT_EQ(runToolDoctor({"Git"}).text(), "unsupported accelerated tool \"Git\"");
  // The buffer is never cleared during these five calls, so an empty buffer proves that none of
  // them wrote output.
  EXPECT_EQ(output.outBuf.str(), "");
}

}  // namespace
}  // namespace tw
