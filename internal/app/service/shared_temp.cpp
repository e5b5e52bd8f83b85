#include "app/service/shared_temp.h"

#include <optional>
#include <utility>

#include "platform/format.h"
#include "platform/fs.h"
#include "platform/host_path.h"

namespace tw {
namespace {

// The temporary directory and `path`, both absolute, when `path` lies below
// that directory; none otherwise.
Expected<std::optional<std::pair<std::string, std::string>>> sharedBaseAndPath(const std::string& path) {
  using result = std::optional<std::pair<std::string, std::string>>;
  auto root = fs::absPath(fs::tempDir());
  if (!root) return root.error();
  auto target = fs::absPath(path);
  if (!target) return target.error();
  if (!hostpath::within(*root, *target)) return result();
  return result(std::make_pair(*root, *target));
}

const char* remedyVariable(sharedTempPlace place) {
  return place == sharedTempPlace::serviceFolder ? "PROGRAMDATA" : "TMPDIR";
}

// The rule's refusal with what the user can do about it; other failures
// (a folder that cannot be examined or made) pass unchanged.
Error withRemedy(const Error& err, sharedTempPlace place) {
  if (!isError(err, hostpath::errUntrusted())) return err;
  return errorf("%w; 请将 %s 设为当前用户自己的目录后重试", err, remedyVariable(place));
}

}  // namespace

Expected<bool> checkSharedTempPath(const std::string& path, sharedTempPlace place) {
  auto shared = sharedBaseAndPath(path);
  if (!shared) return shared.error();
  if (!*shared) return true;
  auto trusted = hostpath::checkTrustedBelow((*shared)->first, (*shared)->second);
  if (!trusted) return withRemedy(trusted.error(), place);
  return trusted;
}

Error makeSharedTempDirs(const std::string& dir, sharedTempPlace place) {
  auto shared = sharedBaseAndPath(dir);
  if (!shared) return shared.error();
  if (!*shared) return fs::mkdirAll(dir, 0755);
  return withRemedy(hostpath::makeTrustedDirs((*shared)->first, (*shared)->second), place);
}

Error sharedTempFailure(const Error& err, const std::string& refused, const std::string& failed) {
  return errorf("%s: %w", isError(err, hostpath::errUntrusted()) ? refused : failed, err);
}

}  // namespace tw
