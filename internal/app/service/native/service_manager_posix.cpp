// This build has no service system of its own: a handle can be made, but
// nothing is ever registered under it, and registering is refused.
#include "app/core/errors.h"
#include "app/service/native/service_manager.h"

namespace tw {
namespace {

class absentSystemService final : public systemService {
 public:
  Error Install() override { return errNoServiceSystemDetected(); }
  Error Uninstall() override { return errServiceNotInstalled(); }
  serviceStatusResult Status() override { return {serviceStatus::unknown, errServiceNotInstalled()}; }
  Error Start() override { return errServiceNotInstalled(); }
  Error Stop() override { return errServiceNotInstalled(); }
};

}  // namespace

Expected<systemServiceHandle> newSystemService(std::shared_ptr<serviceProgram>, const serviceDefinition&) {
  return systemServiceHandle(std::make_shared<absentSystemService>());
}

std::string systemServicePlatform() { return "none"; }

}  // namespace tw
