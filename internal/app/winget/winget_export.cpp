// The export check and its delivery. The walk never follows a link, the
// delivery refuses every existing target before it writes anything, and the
// copy of one file is the host form of a fail-if-exists system copy: an
// exclusive, link-refusing create, removed again only when this call made it.
#include "app/winget/winget_export.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "app/winget/winget_file_checks.h"
#include "platform/context.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/host_path.h"
#include "platform/strings.h"

namespace tw {

Expected<std::vector<std::string>> wingetExportFiles(const Context& ctx, const std::string& folder,
                                                     const std::vector<wingetInstallerSelection>& plans) {
  std::vector<std::string> files;
  std::set<std::string> digests;
  // Any link is refused outright, even one to a directory, so the walk never counts bytes outside
  // the folder; each regular file is hashed as it is met, and a hash failure, including the end of
  // ctx, stops the whole walk.
  Error walkErr = fs::walkTree(folder, [&](const fs::WalkEntry& entry) -> Error {
    if (entry.isLink) return newError("native export contains a linked object");
    if (entry.isDir) return Error();
    if (!entry.isRegular) return newError("native export contains a non-regular object");
    Expected<std::string> digest = wingetFileHash(ctx, entry.path);
    if (!digest) return digest.error();
    files.push_back(entry.path);
    digests.insert(*digest);
    return Error();
  });
  if (walkErr) return walkErr;
  for (const wingetInstallerSelection& plan : plans) {
    if (!digests.count(plan.SHA256)) return newError("native export lacks a selected original with matching SHA256");
  }
  // Every plan's digest must be among the files, and there must be at least as many files as
  // plans: two plans sharing one SHA256 are not met by a single file, and an empty plan list is
  // always an error.
  if (plans.empty() || files.size() < plans.size()) return newError("native download returned no complete artifacts");
  return files;
}

Error deliverWingetFiles(const Context& ctx, const std::vector<std::string>& files,
                         const std::string& sourceRoot, const std::string& destination) {
  if (Error err = fs::mkdirAll(destination, 0700)) return err;
  struct stat st;
  // lstat does not follow links, so a destination that mkdirAll accepted as a link to a directory
  // fails S_ISDIR here and is refused.
  if (::lstat(destination.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return newError("preserve a linked or non-directory export destination");
  }

  // The first pass only computes and checks every target, so a single existing target stops
  // delivery before any file is written.
  std::vector<std::string> targets;
  for (const std::string& file : files) {
    std::vector<std::string> relative = hostpath::elementsBelow(sourceRoot, file);
    if (relative.empty()) return newError("native export escaped its workspace");
    std::string target = hostpath::join(destination, join(relative, "/"));
    if (Error err = wingetNoLinks(destination, target)) return err;
    struct stat targetStat;
    // A target that exists, or whose lstat fails for any reason other than ENOENT, is refused;
    // errno is read only when lstat failed.
    if (::lstat(target.c_str(), &targetStat) == 0 || errno != ENOENT) {
      return newError("preserve an existing exported file");
    }
    targets.push_back(std::move(target));
  }

  // files[i] and targets[i] stay paired because both vectors were filled in the same order.
  for (size_t i = 0; i < files.size(); ++i) {
    if (Error err = fs::mkdirAll(fs::dirName(targets[i]), 0700)) return err;
    if (Error err = copyWingetExport(ctx, files[i], targets[i])) return err;
  }
  return Error();
}

Error copyWingetExport(const Context& ctx, const std::string& source, const std::string& destination) {
  // A std::string with an embedded NUL would be cut short when passed as a C path, so the copy
  // would touch another file; such a path fails with EINVAL instead.
  for (const std::string* path : {&source, &destination}) {
    if (path->find('\0') != std::string::npos) return fs::pathError("copy", *path, EINVAL);
  }
  if (Error err = fs::copyToNewFile(ctx, source, destination)) {
    // The end of ctx is passed up unwrapped so that callers can still recognise it with
    // wingetContextEnded; any other failure is wrapped.
    if (wingetContextEnded(ctx, err)) return err;
    return errorf("native export copy failed: %w", err);
  }
  return Error();
}

}  // namespace tw
