// The snapshot behind `status` and `doctor`, and the doctor's repair path,
// with the service manager and the probe replaced in process.
#include <gtest/gtest.h>

#include "app/core/errors.h"
#include "app/frame/cli.h"
#include "app/service/native/native_service.h"
#include "app/service/service_config.h"
#include "app/service/status.h"
#include "support/service_env.h"

namespace tw {
namespace {

using test::CapturedWriters;
using test::FakeServiceManager;
using test::HookGuard;
using test::ServiceWorld;

// The doctor output below reports these three flags as summary, mirror and registry. registryDown
// clears only the third and carries one error line.
HealthResult healthy() { return HealthResult{true, true, true, "1.0", "", "", {}, {}}; }
HealthResult registryDown() { return HealthResult{true, true, false, "1.0", "", "", {"registry: refused"}, {}}; }

// The state is read first and the health probe second, and the probe runs even when the state
// query fails.
TEST(StatusSnapshot, StateFirstThenProbe) {
  struct Case {
    bool installed, running;
    Error statusFailure;
    std::string service, detail;
  };
  const Case cases[] = {
      {true, true, Error(), "running", ""},
      {true, false, Error(), "stopped", ""},
      {true, true, newError("rpc failed"), "unknown", "查询服务状态失败: rpc failed"},
  };
  for (const auto& c : cases) {
    test::ManagedServiceFixture f(newTarnwickNativeService);
    FakeServiceManager& manager = f.manager;
    manager.installed = c.installed;
    manager.running = c.running;
    if (c.statusFailure) manager.failures["status"] = c.statusFailure;
    HookGuard<healthChecker> probe(checkHealth, [&](const Context&) {
      manager.calls.push_back("probe");
      return registryDown();
    });

    statusSnapshot snapshot = readStatusSnapshot(Context::background());
    EXPECT_EQ(snapshot.Service, c.service);
    EXPECT_EQ(snapshot.ServiceError.text(), c.detail);
    EXPECT_EQ(snapshot.Health.Errors, std::vector<std::string>{"registry: refused"});
    // The probe hook records itself in the manager's call list, so this list shows the order of
    // the two reads.
    EXPECT_EQ(manager.calls, (std::vector<std::string>{"status", "probe"})) << c.service;
  }
}

TEST(DoctorRepair, StillUnhealthyAfterTheRepair) {
  CapturedWriters out;
  // The hook hands out these snapshots in order: the first before the repair and the second after
  // it. at throws if more are taken.
  std::vector<statusSnapshot> snapshots = {{"stopped", Error(), registryDown()}, {"running", Error(), registryDown()}};
  size_t taken = 0;
  int repairs = 0;
  HookGuard<std::function<statusSnapshot(const Context&)>> collect(
      collectStatusSnapshot, [&](const Context&) { return snapshots.at(taken++); });
  HookGuard<std::function<Error(const Context&)>> repair(repairTarnwick, [&](const Context&) {
    ++repairs;
    return Error();
  });

  Error err = runCLIDoctor({"--fix"});
  // Only the state changes between the two snapshots, so the doctor repairs once and still fails
  // on the registry.
  EXPECT_EQ(err.text(), "doctor found unhealthy Tarnwick endpoints after repair");
  EXPECT_EQ(repairs, 1);
  // A stopped service is a WARN, not a FAIL. The repair lines fall between the first and second
  // reports.
  EXPECT_EQ(out.out.str(),
            "WARN  service: stopped\nPASS  summary API\nPASS  mirror API\nFAIL  registry endpoint\nResult: FAIL\n"
            "Repair: attempting to start or recover Tarnwick\nRepair: completed; checking again\n"
            "PASS  service: running\nPASS  summary API\nPASS  mirror API\nFAIL  registry endpoint\nResult: FAIL\n");

  // A healthy service is never repaired.
  snapshots = {{"running", Error(), healthy()}};
  taken = 0;
  EXPECT_FALSE(runCLIDoctor({"--fix"}));
  EXPECT_EQ(repairs, 1);

  // The repair's error stays in the chain.
  snapshots = {{"unknown", Error(), registryDown()}};
  taken = 0;
  HookGuard<std::function<Error(const Context&)>> failing(repairTarnwick,
                                                          [](const Context&) { return errServiceNotInstalled(); });
  Error failed = runCLIDoctor({"--fix"});
  EXPECT_EQ(failed.text(), "repair failed: the service is not installed");
  EXPECT_TRUE(isError(failed, errServiceNotInstalled()));
  // A failed repair stops the doctor before a second snapshot is taken, so only one snapshot is
  // taken.
  EXPECT_EQ(taken, 1u);
}

}  // namespace
}  // namespace tw
