// Docker's default registry mirror: the local gateway's Docker Hub mirror
// written into Docker's daemon configuration "daemon.json".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace tw {

// "https://" + the Docker Hub mirror registry host + ":" + its port (5443).
std::string dockerDaemonMirrorURL();

// No candidate file exists.
class configNotFoundError final : public ErrorNode {
 public:
  explicit configNotFoundError(std::vector<std::string> candidates) : Candidates(std::move(candidates)) {}
  std::string text() const override;
  std::vector<std::string> Candidates;
};

// PROGRAMDATA (or "C:\ProgramData" when it is empty) joined with
// docker/config/daemon.json and docker/daemon.json.
std::vector<std::string> defaultDockerDaemonConfigCandidates();
// The candidate files in order; default defaultDockerDaemonConfigCandidates.
// Replaced by tests.
extern std::function<std::vector<std::string>()> dockerDaemonConfigCandidates;

// `installer set-default-mirror` and the third entry of the installer menu.
Error runSetDefaultMirror();

// The first candidate that exists; a configNotFoundError when none does.
Expected<std::string> findDockerDaemonConfig();
// Creates the first candidate holding "{}\n".
Expected<std::string> createDockerDaemonConfig(const std::vector<std::string>& candidates);
// Empty or white space gives an empty object, as does the literal null.
Expected<json::Value> readDockerDaemonConfig(const std::string& path);
// Sorted members, two-space indentation, numbers as doubles, HTML escaped,
// a final line feed. The file is replaced through a temporary sibling and a
// rename, keeping its permission bits, so a failed write leaves it whole.
Error writeDockerDaemonConfig(const std::string& path, const json::Value& config);
// The encoded form writeDockerDaemonConfig writes.
std::string encodeDockerDaemonConfig(const json::Value& config);
// Asks "docker info" for the daemon's mirrors.
Error verifyDockerMirror(const std::string& expected);

// Runs a program found on PATH with no standard input and the terminal's
// output streams.
Error runCommand(const std::string& name, const std::vector<std::string>& args);

}  // namespace tw
