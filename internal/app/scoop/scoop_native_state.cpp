#include "app/scoop/scoop_native_state.h"

#include <sys/stat.h>

#include <cerrno>

#include "app/scoop/scoop_contract.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/host_path.h"
#include "platform/json.h"
#include "platform/strings.h"

namespace tw {
namespace {

bool nonEmptyText(const json::Value& v) { return v.isString() && !v.asString().empty(); }

Expected<json::Value> decodeRaw(std::string_view raw) {
  auto v = json::parse(raw);
  if (!v) return v.error();
  return *v;
}

bool isNullRaw(std::string_view raw) { return trimSpace(raw).empty() || trimSpace(raw) == "null"; }

Expected<std::vector<scoopNativeBin>> binsOf(const json::Value& v) {
  std::vector<scoopNativeBin> out;
  if (v.isNull()) return out;
  if (v.isString()) {
    out.push_back({v.asString(), scoopDefaultShim(v.asString())});
    return out;
  }
  if (!v.isArray()) return newError("bin must be a string or array");
  for (const json::Value& entry : v.items()) {
    if (entry.isString()) {
      out.push_back({entry.asString(), scoopDefaultShim(entry.asString())});
      continue;
    }
    if (!entry.isArray()) return newError("bin entry has unsupported shape");
    if (entry.items().empty()) return newError("bin entry is empty");
    const json::Value& target = entry.items()[0];
    if (!nonEmptyText(target)) return newError("bin target is invalid");
    scoopNativeBin bin{target.asString(), scoopDefaultShim(target.asString())};
    if (entry.items().size() > 1 && !entry.items()[1].isNull()) {
      const json::Value& alias = entry.items()[1];
      if (!nonEmptyText(alias)) return newError("bin alias is invalid");
      bin.Shim = scoopDefaultShim(alias.asString());
    }
    out.push_back(std::move(bin));
  }
  return out;
}

Expected<std::vector<std::string>> persistOf(const json::Value& v) {
  std::vector<std::string> out;
  if (v.isNull()) return out;
  if (v.isString()) return std::vector<std::string>{v.asString()};
  if (!v.isArray()) return newError("persist must be a string or array");
  for (const json::Value& entry : v.items()) {
    if (entry.isString()) {
      out.push_back(entry.asString());
      continue;
    }
    if (!entry.isArray()) return newError("persist entry has unsupported shape");
    if (entry.items().empty()) return newError("persist entry is empty");
    if (!nonEmptyText(entry.items()[0])) return newError("persist source is invalid");
    out.push_back(entry.items()[0].asString());
  }
  return out;
}

struct nativeLayout {
  json::Value bin, persist;
};

// The effective "bin" and "persist": the architecture's own member when it
// is present and not null, else the top-level key.
Expected<nativeLayout> layoutOf(const json::Value& manifest, const std::string& architecture) {
  if (!manifest.isObject()) return newError("manifest is not a JSON object");
  nativeLayout layout;
  auto top = [&](const char* key) {
    const json::Value* v = manifest.find(key);
    return v ? *v : json::Value();
  };
  layout.bin = top("bin");
  layout.persist = top("persist");
  const json::Value* arch = manifest.find("architecture");
  if (!arch || arch->isNull()) return layout;
  if (!arch->isObject()) return newError("manifest architecture is not a JSON object");
  const json::Value* member = arch->find(architecture);
  if (!member || member->isNull()) return layout;
  if (!member->isObject()) return newError("manifest architecture " + quote(architecture) + " is not a JSON object");
  if (const json::Value* v = member->find("bin"); v && !v->isNull()) layout.bin = *v;
  if (const json::Value* v = member->find("persist"); v && !v->isNull()) layout.persist = *v;
  return layout;
}

// Why `path`, examined following links, is not of the wanted kind.
Error kindError(const std::string& path, bool wantDirectory) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fs::pathError("stat", path, errno);
  if (wantDirectory && !S_ISDIR(st.st_mode)) return fs::pathError("stat", path, ENOTDIR);
  if (!wantDirectory && S_ISDIR(st.st_mode)) return fs::pathError("stat", path, EISDIR);
  return Error();
}

Error verifyPackage(const std::string& scoopRoot, const std::string& architecture, const scoopPackagePlan& pkg) {
  const size_t slash = pkg.Identity.find('/');
  if (slash == std::string::npos) return errorf("invalid package identity %q", pkg.Identity);
  const std::string app = pkg.Identity.substr(slash + 1);
  auto versionDir = safeScoopInstallPath(scoopRoot, {"apps", app, pkg.Version});
  if (!versionDir) return errorf("package %s: %w", pkg.Identity, versionDir.error());
  if (Error err = kindError(*versionDir, true))
    return errorf("package %s version directory is absent: %v", pkg.Identity, err);

  auto data = fs::readFile(pkg.ManifestPath, scoopManifestLimit);
  if (!data) return errorf("read package %s manifest: %w", pkg.Identity, data.error());
  auto manifest = json::parse(*data);
  if (!manifest) return errorf("decode package %s manifest: %w", pkg.Identity, manifest.error());
  auto layout = layoutOf(*manifest, architecture);
  if (!layout) return errorf("decode package %s manifest: %w", pkg.Identity, layout.error());

  auto bins = binsOf(layout->bin);
  if (!bins) return errorf("package %s bin contract: %w", pkg.Identity, bins.error());
  const std::string shims = hostpath::join(scoopRoot, "shims");
  for (const scoopNativeBin& bin : *bins) {
    auto target = safeScoopRelativePath(*versionDir, bin.Target);
    if (!target) return errorf("package %s bin target: %w", pkg.Identity, target.error());
    if (Error err = kindError(*target, false)) return errorf("package %s bin %q is absent: %v", pkg.Identity, bin.Target, err);
    if (!scoopShimExists(shims, bin.Shim)) return errorf("package %s shim %q is absent", pkg.Identity, bin.Shim);
  }

  auto persist = persistOf(layout->persist);
  if (!persist) return errorf("package %s persist contract: %w", pkg.Identity, persist.error());
  for (const std::string& source : *persist) {
    auto path = safeScoopRelativePath(*versionDir, source);
    if (!path) return errorf("package %s persist source: %w", pkg.Identity, path.error());
    // A link or junction that Scoop left in place of the source counts.
    struct stat st;
    if (::lstat(path->c_str(), &st) != 0)
      return errorf("package %s persist source %q is absent: %w", pkg.Identity, source,
                    fs::pathError("lstat", *path, errno));
  }
  return Error();
}

}  // namespace

Error verifyNativeScoopState(const scoopPlan& plan) {
  // The planner puts the cache directly under the Scoop root.
  const std::string scoopRoot = hostpath::parent(plan.CacheRoot);
  for (const scoopPackagePlan& pkg : plan.Packages) {
    if (Error err = verifyPackage(scoopRoot, plan.Architecture, pkg)) return err;
  }
  return Error();
}

Expected<std::vector<scoopNativeBin>> parseScoopNativeBins(std::string_view raw) {
  if (isNullRaw(raw)) return std::vector<scoopNativeBin>{};
  auto v = decodeRaw(raw);
  if (!v) return v.error();
  return binsOf(*v);
}

Expected<std::vector<std::string>> parseScoopNativePersist(std::string_view raw) {
  if (isNullRaw(raw)) return std::vector<std::string>{};
  auto v = decodeRaw(raw);
  if (!v) return v.error();
  return persistOf(*v);
}

Expected<std::string> safeScoopInstallPath(const std::string& root, const std::vector<std::string>& parts) {
  std::string path = root;
  for (const std::string& part : parts) {
    if (part.empty() || part == "." || part == ".." || part.find_first_of(":/\\") != std::string::npos)
      return errorf("unsafe install path component %q", part);
    path = hostpath::join(path, part);
  }
  return path;
}

Expected<std::string> safeScoopRelativePath(const std::string& root, const std::string& value) {
  auto unsafe = [&] { return errorf("unsafe relative path %q", value); };
  if (value.empty()) return unsafe();
  const bool rooted = value[0] == '/' || value[0] == '\\';
  const bool volume = value.size() >= 2 && value[1] == ':' &&
                      ((value[0] >= 'A' && value[0] <= 'Z') || (value[0] >= 'a' && value[0] <= 'z'));
  if (rooted || volume) return unsafe();
  // Cleaned by the Windows rules: either separator splits elements.
  std::vector<std::string> elements;
  for (const std::string& element : split(replaceAll(value, "\\", "/"), "/")) {
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (elements.empty()) return unsafe();
      elements.pop_back();
      continue;
    }
    elements.push_back(element);
  }
  std::string path = root;
  for (const std::string& element : elements) path = hostpath::join(path, element);
  return path;
}

std::string scoopDefaultShim(const std::string& target) {
  const size_t sep = target.find_last_of("/\\");
  std::string name = sep == std::string::npos ? target : target.substr(sep + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

bool scoopShimExists(const std::string& shimsDir, const std::string& name) {
  if (name.empty() || name.find_first_of("/\\") != std::string::npos) return false;
  for (const char* extension : {"", ".exe", ".cmd", ".ps1"}) {
    struct stat st;
    const std::string path = hostpath::join(shimsDir, name + extension);
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

}  // namespace tw
