/*
 * After a native Scoop run, checks that every planned package left its version directory, the
 * targets and shims of its executables and its persisted sources on disk. verifyNativeScoopState
 * walks the plan's packages in order and stops at the first failure. For each package,
 * verifyPackage reads the manifest, decodeNativeLayout picks the effective "bin" and "persist"
 * values, and binsOf and persistOf reduce their shapes to lists. The safeScoop path helpers keep
 * every manifest-supplied name under the Scoop root or version directory. The public parse
 * functions apply the same reduction to raw JSON text.
 */
#include "app/scoop/scoop_native_state.h"

#include <sys/stat.h>

#include <cerrno>

#include "app/scoop/scoop_contract.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/host_path.h"
#include "platform/json.h"
#include "platform/json_decode.h"
#include "platform/strings.h"

namespace tw {
namespace {

bool nonEmptyText(const json::Value& v) { return v.isString() && !v.asString().empty(); }
bool hasValue(const json::Value* v) { return v && !v->isNull(); }

// Blank text and a literal null both mean "no value", so either one yields an empty list.
bool isNullRaw(std::string_view raw) { return trimSpace(raw).empty() || trimSpace(raw) == "null"; }

// `raw` nullptr or null: no executables.
Expected<std::vector<scoopNativeBin>> binsOf(const json::Value* raw) {
  std::vector<scoopNativeBin> out;
  if (!hasValue(raw)) return out;
  const json::Value& v = *raw;
  if (v.isString()) {
    // A plain string is a single target whose shim is its file name without the extension, e.g.
    // "bin\\tool.exe" gives shim "tool".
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
    // A missing or null second element keeps the default shim. An alias is also stripped of its
    // extension, so "t.ps1" gives shim "t". Elements after the second are not read.
    if (entry.items().size() > 1 && !entry.items()[1].isNull()) {
      const json::Value& alias = entry.items()[1];
      if (!nonEmptyText(alias)) return newError("bin alias is invalid");
      bin.Shim = scoopDefaultShim(alias.asString());
    }
    out.push_back(std::move(bin));
  }
  return out;
}

// `raw` nullptr or null: nothing persisted.
Expected<std::vector<std::string>> persistOf(const json::Value* raw) {
  std::vector<std::string> out;
  if (!hasValue(raw)) return out;
  const json::Value& v = *raw;
  if (v.isString()) return std::vector<std::string>{v.asString()};
  if (!v.isArray()) return newError("persist must be a string or array");
  for (const json::Value& entry : v.items()) {
    if (entry.isString()) {
      out.push_back(entry.asString());
      continue;
    }
    if (!entry.isArray()) return newError("persist entry has unsupported shape");
    if (entry.items().empty()) return newError("persist entry is empty");
    // Only the first element of an array entry, the source, is kept; later elements are not read.
    if (!nonEmptyText(entry.items()[0])) return newError("persist source is invalid");
    out.push_back(entry.items()[0].asString());
  }
  return out;
}

// The effective "bin" and "persist" of a manifest, pointing into it
// (nullptr: the key is absent).
struct nativeLayout {
  const json::Value* bin = nullptr;
  const json::Value* persist = nullptr;
};

// Each is the architecture's own member when it is present and not null,
// else the top-level key. Names match as everywhere in the program's reading
// of JSON: a key, and the plan's architecture among the members of
// "architecture", exactly, else ignoring letter case. Every member of
// "architecture" must be an object or null, whichever architecture the plan
// names.
Expected<nativeLayout> decodeNativeLayout(const json::Value& document, const std::string& architecture) {
  if (!document.isObject()) return newError("manifest is not a JSON object");
  nativeLayout top;
  const json::Value* architectures = nullptr;
  json::ObjectDecoder d(document, "main.scoopNativeManifest", json::Lenient);
  d.field("bin", &top.bin);
  d.field("persist", &top.persist);
  d.field("architecture", &architectures);
  if (Error err = d.finish()) return err;
  if (!hasValue(architectures)) return top;
  if (!architectures->isObject())
    return json::unmarshalTypeError(*architectures, "map[string]main.scoopNativeArchitecture");
  for (const auto& [name, member] : architectures->members()) {
    if (!member.isObject() && !member.isNull())
      return json::unmarshalTypeError(member, "main.scoopNativeArchitecture");
  }
  nativeLayout own;
  json::ObjectDecoder a(*architectures, "map[string]main.scoopNativeArchitecture", json::Lenient);
  a.object(architecture, "main.scoopNativeArchitecture", [&](json::ObjectDecoder& member) {
    member.field("bin", &own.bin);
    member.field("persist", &own.persist);
  });
  if (Error err = a.finish()) return err;
  // The architecture's member wins only when it is present and not null. If it gives "bin": null
  // and the top level has "a.exe", "a.exe" is used.
  return nativeLayout{hasValue(own.bin) ? own.bin : top.bin, hasValue(own.persist) ? own.persist : top.persist};
}

// Why `path`, examined following links, is not of the wanted kind.
Error kindError(const std::string& path, bool wantDirectory) {
  struct stat st;
  // stat follows links, so a link to a file passes as a file. A missing path reports stat's own
  // errno.
  if (::stat(path.c_str(), &st) != 0) return fs::pathError("stat", path, errno);
  if (wantDirectory && !S_ISDIR(st.st_mode)) return fs::pathError("stat", path, ENOTDIR);
  if (!wantDirectory && S_ISDIR(st.st_mode)) return fs::pathError("stat", path, EISDIR);
  return Error();
}

Error verifyPackage(const std::string& scoopRoot, const std::string& architecture, const scoopPackagePlan& pkg) {
  const size_t slash = pkg.Identity.find('/');
  // The identity has the form "bucket/app" and the app is what follows the first slash, so
  // "main/git" at version 2.4 is looked for under apps/git/2.4.
  if (slash == std::string::npos) return errorf("invalid package identity %q", pkg.Identity);
  const std::string app = pkg.Identity.substr(slash + 1);
  // The app name and the version each have to be a single safe component, so neither can lead
  // outside the Scoop root.
  auto versionDir = safeScoopInstallPath(scoopRoot, {"apps", app, pkg.Version});
  if (!versionDir) return errorf("package %s: %w", pkg.Identity, versionDir.error());
  if (Error err = kindError(*versionDir, true))
    return errorf("package %s version directory is absent: %v", pkg.Identity, err);

  // The read is capped at scoopManifestLimit bytes and refuses anything but a regular file.
  auto data = fs::readRegularFile(pkg.ManifestPath, scoopManifestLimit);
  if (!data) return errorf("read package %s manifest: %w", pkg.Identity, data.error());
  auto manifest = json::parse(*data);
  if (!manifest) return errorf("decode package %s manifest: %w", pkg.Identity, manifest.error());
  auto layout = decodeNativeLayout(*manifest, architecture);
  if (!layout) return errorf("decode package %s manifest: %w", pkg.Identity, layout.error());

  auto bins = binsOf(layout->bin);
  if (!bins) return errorf("package %s bin contract: %w", pkg.Identity, bins.error());
  const std::string shims = hostpath::join(scoopRoot, "shims");
  for (const scoopNativeBin& bin : *bins) {
    // A target containing ".." can never resolve above the version directory; one that tries to is
    // refused.
    auto target = safeScoopRelativePath(*versionDir, bin.Target);
    if (!target) return errorf("package %s bin target: %w", pkg.Identity, target.error());
    if (Error err = kindError(*target, false)) return errorf("package %s bin %q is absent: %v", pkg.Identity, bin.Target, err);
    // The shim is looked for in <root>/shims under its bare name or with one of the shim
    // extensions.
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

// Packages are checked in plan order, and the first failing package's error is returned. For
// example, a CacheRoot of "/s/cache" gives a Scoop root of "/s".
Error verifyNativeScoopState(const scoopPlan& plan) {
  // The planner puts the cache directly under the Scoop root.
  const std::string scoopRoot = hostpath::parent(plan.CacheRoot);
  for (const scoopPackagePlan& pkg : plan.Packages) {
    if (Error err = verifyPackage(scoopRoot, plan.Architecture, pkg)) return err;
  }
  return Error();
}

// Unlike the manifest path, the text is parsed here. A parse error is returned unchanged, and the
// shapes are checked exactly as in binsOf.
Expected<std::vector<scoopNativeBin>> parseScoopNativeBins(std::string_view raw) {
  if (isNullRaw(raw)) return std::vector<scoopNativeBin>{};
  auto v = json::parse(raw);
  if (!v) return v.error();
  return binsOf(&*v);
}

Expected<std::vector<std::string>> parseScoopNativePersist(std::string_view raw) {
  if (isNullRaw(raw)) return std::vector<std::string>{};
  auto v = json::parse(raw);
  if (!v) return v.error();
  return persistOf(&*v);
}

// Parts are joined in order, and each one must be a single non-empty path element without ':', '/'
// or '\\'. For example, root plus {"apps", "git", "2.4"} gives root/apps/git/2.4, and an empty
// list gives the root itself.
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
  // Absolute forms are refused, and so is any value with a drive letter, such as "C:x", because
  // only the first two characters are tested.
  const bool rooted = value[0] == '/' || value[0] == '\\';
  const bool volume = value.size() >= 2 && value[1] == ':' &&
                      ((value[0] >= 'A' && value[0] <= 'Z') || (value[0] >= 'a' && value[0] <= 'z'));
  if (rooted || volume) return unsafe();
  // Cleaned by the Windows rules: either separator splits elements.
  std::vector<std::string> elements;
  for (const std::string& element : split(replaceAll(value, "\\", "/"), "/")) {
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A ".." can only remove an element gathered before it. So "a/../b" becomes b, while "../b"
      // and "a/../../b" are refused.
      if (elements.empty()) return unsafe();
      elements.pop_back();
      continue;
    }
    elements.push_back(element);
  }
  // When nothing is left, as with "." or "a/..", the result is the root itself.
  std::string path = root;
  for (const std::string& element : elements) path = hostpath::join(path, element);
  return path;
}

std::string scoopDefaultShim(const std::string& target) {
  // Takes the text after the last separator of either kind and cuts at its last dot. So
  // "dir/tool.exe" gives "tool", "a.b.c" gives "a.b", and ".rc" gives "".
  const size_t sep = target.find_last_of("/\\");
  std::string name = sep == std::string::npos ? target : target.substr(sep + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

bool scoopShimExists(const std::string& shimsDir, const std::string& name) {
  // An empty name, or one with a separator, is reported absent, so the search never leaves
  // shimsDir. The extensions are tried in order, and the first one that exists and is not a
  // directory counts.
  if (name.empty() || name.find_first_of("/\\") != std::string::npos) return false;
  for (const char* extension : {"", ".exe", ".cmd", ".ps1"}) {
    struct stat st;
    const std::string path = hostpath::join(shimsDir, name + extension);
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

}  // namespace tw
