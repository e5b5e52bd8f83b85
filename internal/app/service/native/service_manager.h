// The system-service manager: registering, removing, querying, starting and
// stopping one system service. The platform's layer sits behind
// newSystemService (service_manager_posix.cpp here); its not-installed error
// is errServiceNotInstalled() (app/core/errors.h), and its no-service-system
// error errNoServiceSystemDetected() below.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace tw {

// The state of a service as the service manager reports it.
enum class serviceStatus { unknown, running, stopped };

// The service manager's "no service system detected" error.
Error errNoServiceSystemDetected();

// The manager's option table for one service.
struct serviceOptions {
  std::string StartType = "automatic";
  std::string OnFailure = "restart";
  std::string OnFailureDelayDuration = "5s";
  int OnFailureResetPeriod = 60;  // seconds
  std::optional<bool> UserService;  // unset: a system service
};

struct serviceDefinition {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::string Executable;
  std::vector<std::string> Arguments;
  std::string WorkingDirectory;
  serviceOptions Options;
};

// What the manager would run inside the service process.
class serviceProgram {
 public:
  virtual ~serviceProgram() = default;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
};

// A state and the query's error; the state is what the manager reported,
// also beside an error.
struct serviceStatusResult {
  serviceStatus Status = serviceStatus::unknown;
  Error Err;
};

// A handle on one named service.
class systemService {
 public:
  virtual ~systemService() = default;
  virtual Error Install() = 0;
  virtual Error Uninstall() = 0;
  virtual serviceStatusResult Status() = 0;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
};

using systemServiceHandle = std::shared_ptr<systemService>;

// The platform's manager.
Expected<systemServiceHandle> newSystemService(std::shared_ptr<serviceProgram> program,
                                               const serviceDefinition& definition);
// The name of the platform's service system.
std::string systemServicePlatform();

}  // namespace tw
