// Docker's default registry mirror: the local gateway's Docker Hub mirror
// written into Docker's daemon configuration "daemon.json".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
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

// The folder under which Docker keeps its configuration on Windows, which
// PROGRAMDATA names. This platform's form (docker_daemon_posix.cpp):
// PROGRAMDATA when it is set and not empty; otherwise there is no such
// folder here ("C:\ProgramData" is no path on this system, and a relative
// one would be looked up in the current folder), and the error says what
// to set.
Expected<std::string> dockerProgramDataDir();

// dockerProgramDataDir() joined with docker/config/daemon.json and
// docker/daemon.json, or its error.
Expected<std::vector<std::string>> defaultDockerDaemonConfigCandidates();
// The candidate files in order; default defaultDockerDaemonConfigCandidates.
// Replaced by tests.
extern std::function<Expected<std::vector<std::string>>()> dockerDaemonConfigCandidates;

// `installer set-default-mirror` and the third entry of the installer menu.
Error runSetDefaultMirror();

// The first candidate that exists; a configNotFoundError when none does,
// and the candidates' own error when there are none.
Expected<std::string> findDockerDaemonConfig();
// Creates the first candidate holding "{}\n" (through a rename, which
// replaces a file or a link there, never what a link names).
Expected<std::string> createDockerDaemonConfig(const std::vector<std::string>& candidates);

// The daemon configuration as one edit sees it: the path as named (the
// dialogue shows it), and the folder of the file it names held open, the
// links that end the path followed once, when it is opened. The file that
// is read is the one that is replaced, whatever becomes of the path in
// between: a daemon.json that is a link has the file it names edited and
// stays a link, one that is swapped for a link later is refused, not
// followed, and a link owned by a user other than root or this one is
// refused (it would send the edit to a file of that user's choosing).
struct dockerDaemonConfigFile {
  std::string path;
  fs::Folder folder;
  std::string name;
};
// Opens `path` for an edit; its failures read as the read's.
Expected<dockerDaemonConfigFile> openDockerDaemonConfig(const std::string& path);
// Empty or white space gives an empty object, as does the literal null.
Expected<json::Value> readDockerDaemonConfig(const dockerDaemonConfigFile& file);
// Sorted members, two-space indentation, numbers as doubles, HTML escaped,
// a final line feed. The file is replaced through a new file beside it
// that is given the old one's owner and mode on its descriptor before it is
// renamed into place, so a failed write leaves it whole.
Error writeDockerDaemonConfig(const dockerDaemonConfigFile& file, const json::Value& config);
// The encoded form writeDockerDaemonConfig writes.
std::string encodeDockerDaemonConfig(const json::Value& config);
// Asks "docker info" for the daemon's mirrors.
Error verifyDockerMirror(const std::string& expected);

// Runs a program found on PATH with no standard input and the terminal's
// output streams.
Error runCommand(const std::string& name, const std::vector<std::string>& args);

}  // namespace tw
