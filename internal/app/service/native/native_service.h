// The native Tarnwick service: its identity and settings, its registration
// (replacing an earlier one), the stop before an executable is replaced, and
// whether the machine has a service manager that can be used at all.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/service/native/service_manager.h"
#include "app/service/service_config.h"
#include "platform/error.h"

namespace tw {

inline constexpr const char* tarnwickServiceName = "tarnwick";
inline constexpr const char* tarnwickServiceDisplayName = "Tarnwick";
inline constexpr const char* tarnwickServiceDescription = "Tarnwick 加速服务";
// The installed executable, in the installation directory.
inline constexpr const char* installedBinaryName = "tarnwick.exe";

// The service never runs this program; the manager only needs one.
class serviceControllerProgram final : public serviceProgram {
 public:
  Error Start() override { return Error(); }
  Error Stop() override { return Error(); }
};

// Name, display name, description and options; no executable.
serviceDefinition tarnwickServiceDefinition();
// The definition that registers `binaryPath` with the three service
// arguments and the executable's directory as working directory.
serviceDefinition newInstallServiceConfig(const std::string& binaryPath, const userConfig& cfg);
// The definition with "tarnwick.exe" in the installation directory and no
// arguments, as every handle but the registration's uses it.
Expected<serviceDefinition> installedServiceDefinition();

// The constructor of service handles; default newSystemService.
extern std::function<Expected<systemServiceHandle>(std::shared_ptr<serviceProgram>, const serviceDefinition&)>
    newTarnwickNativeService;

// Registers the service (again, when it exists) and makes sure it runs.
Error installService(const std::string& binaryPath, const userConfig& cfg);
// Stops the registered service when it runs; nil when there is none.
Error stopServiceIfRunning();
// Whether registering needs administrator rights: always, for a system service.
bool defaultNativeServiceInstallNeedsElevation();

// A service manager that is missing or cannot be used.
class unsupportedServiceManagerError final : public ErrorNode {
 public:
  unsupportedServiceManagerError(std::string reason, Error err) : reason_(std::move(reason)), err_(std::move(err)) {}
  std::string text() const override;
  Error cause() const override { return err_; }

 private:
  std::string reason_;
  Error err_;
};

// Nil when the native service manager can be used.
Error defaultPreflightNativeServiceInstall();
extern std::function<Error()> preflightNativeService;      // default defaultPreflightNativeServiceInstall
extern std::function<std::string()> currentServicePlatform;  // default systemServicePlatform

// True for failures that mean "no usable service manager here", which the
// automatic mode answers with Docker Compose; never for permission failures.
bool isUnsupportedNativeServiceInstallError(const Error& err);
bool looksLikeServiceToolingUnsupported(const Error& err);

}  // namespace tw
