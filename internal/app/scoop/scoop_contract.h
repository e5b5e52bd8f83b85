// The contracts shared by the Scoop workflows and the verified runtime: the
// failure value they raise, the identifier patterns, the Windows path and URL
// rules, and the writer that creates receipt files new.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/format.h"
#include "platform/pattern.h"

namespace tw {

// A Scoop failure: "CODE: message". It offers no code accessor, exit code or
// cause, so the frame shows it as OPERATION_FAILED with the whole text.
class scoopContractError final : public ErrorNode {
 public:
  scoopContractError(std::string code, std::string message) : Code(std::move(code)), Message(std::move(message)) {}
  std::string text() const override { return Code + ": " + Message; }

  std::string Code;
  std::string Message;
};

Error newScoopContractError(std::string code, std::string message);

// The largest Scoop manifest read, when planned and when checked afterwards.
inline constexpr size_t scoopManifestLimit = 8 << 20;

// scoopContractFailure("SCOOP_CONTRACT_INVALID", "payload %s has ...", id)
template <class... Args>
Error scoopContractFailure(std::string code, const std::string& format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return newScoopContractError(std::move(code), format);
  } else {
    return newScoopContractError(std::move(code), tw::format(format, args...));
  }
}

// The identifier patterns, compiled once; each must match the whole text.
const re2::RE2& scoopBucketNamePattern();
const re2::RE2& scoopIdentityPattern();
const re2::RE2& scoopCommitPattern();
const re2::RE2& scoopSHA256Pattern();
const re2::RE2& scoopSHA512Pattern();

// An https URL with a host, no user information, and either no fragment or
// Scoop's "#/file-name" form.
bool validScoopHTTPSURL(const std::string& raw);
// "C:\a\b": a drive letter, ":" and "\" then non-empty elements that are
// neither "." nor ".."; no NUL, CR or LF.
bool validWindowsAbsolutePath(const std::string& value);
// Whether `candidate` lies strictly below `root`, letter case ignored.
bool windowsPathWithin(const std::string& root, const std::string& candidate);

// Creates `path` with `data` and mode 0600 only when nothing stands there:
// the data goes to a hidden temporary sibling first, which is moved into
// place without replacing anything. On failure no new file is left.
Error writeNewFileAtomic(const std::string& path, const std::string& data);

}  // namespace tw
