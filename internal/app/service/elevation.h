// The administrator relaunch of the installer: this program started again
// through PowerShell's Start-Process -Verb RunAs with "--elevated" added, its
// exit status passed back. The checks whether it is needed and possible are
// the platform's (elevation_posix.cpp here).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/service/management_operations.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

struct installerElevationRequest {
  std::string ActionLabel;        // "安装", "卸载"
  std::vector<std::string> Args;  // the relaunched program's arguments
  bool Elevated = false;          // this run is the relaunch
  bool Yes = false;               // do not ask
};

// The program, its arguments and the name of the mechanism.
struct elevatedCommand {
  std::string Name;
  std::vector<std::string> Args;
  std::string Label;
};

// (handled, error): handled means the caller stops with the error as result.
std::pair<bool, Error> maybeRunElevatedInstall(const Context& ctx, const InstallOptions& opts);
std::pair<bool, Error> maybeRunElevatedInstallerAction(const Context& ctx, const installerElevationRequest& req);

std::vector<std::string> elevatedInstallArgs(const InstallOptions& opts);

// powershell -NoProfile -ExecutionPolicy Bypass -Command with a script that
// starts the program elevated, waits for it and exits with its exit code.
elevatedCommand elevatedInstallerCommand(const std::string& executable, const std::vector<std::string>& args);
// A single-quoted PowerShell literal: every quote character (' and U+2018
// to U+201B) doubled.
std::string powershellLiteral(const std::string& value);
// "@()" or "@('a','b')".
std::string powershellArray(const std::vector<std::string>& values);
// One argument as the Windows command-line parser reads it back: quoted when
// it is empty or holds a blank or tab, with quotes and the backslashes
// before them escaped.
std::string windowsCommandLineArg(const std::string& value);

Error cannotElevateInstallerError(const std::string& actionLabel, const std::string& reason,
                                  const std::string& executable, const std::vector<std::string>& args);
std::string installerCommandLine(const std::string& executable, const std::vector<std::string>& args);

// Runs a program found on the search path with this process's standard
// streams; a non-zero exit status is an error that carries it.
Error runInteractiveCommand(const Context& ctx, const std::string& name, const std::vector<std::string>& args);

// The platform's answers.
bool defaultCanElevateInstaller();
bool defaultAlreadyElevatedInstaller();

// Process-wide hooks, set at start-up and replaced only by tests.
extern std::function<bool()> nativeServiceInstallNeedsElevation;  // default defaultNativeServiceInstallNeedsElevation
extern std::function<bool()> alreadyElevatedInstaller;            // default defaultAlreadyElevatedInstaller
extern std::function<bool()> canElevateInstaller;                 // default defaultCanElevateInstaller
extern std::function<Expected<std::string>()> currentExecutable;  // default currentExecutablePath
extern std::function<Error(const Context&, const std::string&, const std::vector<std::string>&)>
    runElevatedCommand;  // default runInteractiveCommand

}  // namespace tw
