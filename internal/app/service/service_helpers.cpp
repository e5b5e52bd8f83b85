/*
 * Interactive prompting for installation settings, the starting settings derived from install
 * options, and small classifiers for exit codes and permission failures.
 */
#include "app/service/service_helpers.h"

#include <cerrno>
#include <unistd.h>

#include "app/core/errors.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/strings.h"

namespace tw {

Error errNoServiceSystemDetected() {
  // Built once and the same instance returned on every call, so callers can match against it with
  // isError.
  static const Error e = newError("no service system detected");
  return e;
}

namespace {

// The end of input before any byte is an error; a last line without a line
// feed is still an answer.
Expected<std::string> readPromptLine(int fd) {
  // Three outcomes: a read error passes through, no line at all (end before any byte) becomes
  // "EOF", otherwise the line.
  auto line = fs::readLineUnbuffered(fd);
  if (!line) return line.error();
  if (!*line) return newError("EOF");
  return **line;
}

}  // namespace

Expected<std::string> promptForInputOn(int inputFd, Writer& out, const std::string& label,
                                       const std::string& defaultValue) {
  (void)out.write(format("%s (默认: %s): ", label, defaultValue));  // the prompt is best effort; the answer decides
  auto answer = readPromptLine(inputFd);
  if (!answer) return errorf("读取 %s 失败: %w", label, answer.error());
  // An answer of only whitespace counts as empty and gives the default untrimmed; "  8080 " gives
  // "8080".
  std::string trimmed = trimSpace(*answer);
  if (trimmed.empty()) return defaultValue;
  return trimmed;
}

Expected<std::string> promptForInput(const std::string& label, const std::string& defaultValue) {
  return promptForInputOn(STDIN_FILENO, standardOutput(), label, defaultValue);
}

// The questions stop at the first failed prompt; later ones are not asked.
Expected<userConfig> collectUserConfigWithDefaults(const userConfig& defaults) {
  auto listen = promptForInput("监听端口", defaults.ListenPort);
  if (!listen) return listen.error();
  auto admin = promptForInput("管理面板端口", defaults.AdminPort);
  if (!admin) return admin.error();
  auto cache = promptForInput("缓存路径", defaults.CachePath);
  if (!cache) return cache.error();
  return userConfig{*listen, *admin, *cache};
}

std::string normalizeAddr(const std::string& input) {
  std::string addr = trimSpace(input);
  if (!addr.empty() && addr.find(':') == std::string::npos) return ":" + addr;
  return addr;
}

std::string defaultCacheDirPath() { return fs::joinPath(fs::tempDir(), "tarnwick"); }

std::function<std::string()> defaultCacheDirFunc = defaultCacheDirPath;

// -1 when no exit code is found anywhere in the error chain.
int commandErrorExitCode(const Error& err) { return findExitCode(err).value_or(-1); }

bool isPermissionError(const Error& err) {
  if (!err) return false;
  // The two service manager errors are excluded before the text test, whatever their text says.
  if (isError(err, errNoServiceSystemDetected()) || isError(err, errServiceNotInstalled())) return false;
  // The text is lowered first, so "Access Denied" matches.
  std::string text = toLower(err.text());
  return contains(text, "permission denied") || contains(text, "access denied") ||
         contains(text, "operation not permitted");
}

// The defaults are bare ports; they become ":5443" and ":5003" only when normalizeAddr runs on
// save. The cache default comes from the hook at call time.
userConfig userConfigFromInstallOptions(const InstallOptions& opts) {
  userConfig cfg;
  cfg.ListenPort = trimSpace(opts.Listen);
  if (cfg.ListenPort.empty()) cfg.ListenPort = "5443";
  cfg.AdminPort = trimSpace(opts.Admin);
  if (cfg.AdminPort.empty()) cfg.AdminPort = "5003";
  cfg.CachePath = trimSpace(opts.CachePath);
  if (cfg.CachePath.empty()) cfg.CachePath = defaultCacheDirFunc();
  return cfg;
}

}  // namespace tw
