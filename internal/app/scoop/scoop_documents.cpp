/*
 * Parses, validates and encodes the JSON documents exchanged by the Scoop workflows: bootstrap
 * plans and receipts, package plans and receipts, and the bucket update receipt. Each parser first
 * runs decodeStrictScoopContract, which refuses undefined keys and trailing JSON, then checks the
 * decoded values one by one and returns the first failure as a contract error with a specific
 * code. parseScoopPlan also builds a map by identity and hands it to scoopDependencyGraphCycle
 * once every direct dependency is known to exist. The encoders emit indented JSON with a trailing
 * newline, while scoopPlanJSON returns the value unencoded.
 */
#include "app/scoop/scoop_documents.h"

#include <set>

#include "app/core/error_codes.h"
#include "app/scoop/scoop_contract.h"
#include "platform/pattern.h"
#include "platform/host_path.h"
#include "platform/json_decode.h"
#include "platform/strings.h"

namespace tw {
namespace {

const char* const invalid = errorcode::scoopContractInvalid;

// Empty strings are dropped and duplicates collapse, so comparing the set's size with the list's
// size later exposes both.
std::set<std::string> nonEmptySet(const std::vector<std::string>& values) {
  std::set<std::string> out;
  for (const auto& v : values)
    if (!v.empty()) out.insert(v);
  return out;
}

// Both names must appear in a bootstrap plan and in the accelerator part of its receipt.
const std::vector<std::string> bootstrapCapabilities = {"download-gateway.v1", "route.github-archive.v1"};

// The text before the first '/': "main/git" gives "main"; with no '/' the whole string comes back.
std::string bucketOf(const std::string& identity) { return identity.substr(0, identity.find('/')); }

// Plan paths name files of this machine, so they follow the host's rules.
bool pathWithin(const std::string& root, const std::string& path) {
  // Plan paths are judged by the host path rules, not by validWindowsAbsolutePath.
  return hostpath::validAbsolute(root) && hostpath::validAbsolute(path) && hostpath::within(root, path);
}

bool manifestPathValid(const std::string& root, const std::string& path) {
  // The suffix test ignores letter case, so "App.JSON" passes.
  return pathWithin(root, path) && hasSuffix(toLower(path), ".json");
}

}  // namespace

Error decodeStrictScoopContract(std::string_view data, const std::string& recordType,
                                const std::function<void(json::ObjectDecoder&)>& fields) {
  std::string_view rest;
  auto doc = json::parseFirstValue(data, &rest);
  if (!doc) return scoopContractFailure(invalid, "invalid JSON contract: %v", doc.error().text());
  // Strict mode makes finish() report keys that the fields callback did not register.
  json::ObjectDecoder d(*doc, recordType, json::Strict);
  fields(d);
  if (Error err = d.finish()) return scoopContractFailure(invalid, "invalid JSON contract: %v", err.text());
  // Trailing whitespace is allowed; any other text, such as a second JSON object, is refused.
  if (!json::onlyWhiteSpace(rest)) return scoopContractFailure(invalid, "contract contains trailing JSON");
  return Error();
}

Expected<scoopBootstrapPlan> parseScoopBootstrapPlan(std::string_view data) {
  scoopBootstrapPlan plan;
  Error err = decodeStrictScoopContract(data, "scoopBootstrapPlan", [&plan](json::ObjectDecoder& d) {
    d.field("schema_version", &plan.SchemaVersion).field("operation", &plan.Operation);
    d.field("required_capabilities", &plan.RequiredCapabilities);
    d.objectList("artifacts", "scoopBootstrapArtifact", &plan.Artifacts,
                 [](json::ObjectDecoder& a, scoopBootstrapArtifact& art) {
                   a.field("role", &art.Role).field("repository", &art.Repository).field("commit", &art.Commit);
                   a.field("url", &art.URL).field("sha256", &art.SHA256).field("size", &art.Size);
                 });
  });
  if (err) return err;
  if (plan.SchemaVersion != 1 || plan.Operation != "scoop-bootstrap")
    return scoopContractFailure(invalid, "unsupported bootstrap contract identity");
  // A required name that is missing is reported first, with the capability-missing code.
  std::set<std::string> capabilities = nonEmptySet(plan.RequiredCapabilities);
  for (const auto& name : bootstrapCapabilities)
    if (!capabilities.count(name)) return scoopContractFailure(errorcode::scoopCapabilityMissing, "bootstrap requires %s", name);
  // The size comparison catches empty or repeated entries: listing "download-gateway.v1" twice
  // gives a set of 2 against a list of 3. Extra distinct names pass. There must be exactly two
  // artifacts.
  if (capabilities.size() != plan.RequiredCapabilities.size() || plan.Artifacts.size() != 2)
    return scoopContractFailure(invalid, "bootstrap capabilities or artifacts are not exact");
  std::set<std::string> seen;
  for (const auto& art : plan.Artifacts) {
    // With exactly two artifacts and no role repeated, one is "core" and the other "main".
    if ((art.Role != "core" && art.Role != "main") || seen.count(art.Role))
      return scoopContractFailure(invalid, "bootstrap artifact role is invalid or duplicated");
    seen.insert(art.Role);
    // The role fixes which repository the artifact must name.
    const std::string repository = art.Role == "core" ? "ScoopInstaller/Scoop" : "ScoopInstaller/Main";
    if (art.Repository != repository || !fullMatch(scoopCommitPattern(), art.Commit) ||
        !fullMatch(scoopSHA256Pattern(), art.SHA256) || art.Size <= 0)
      return scoopContractFailure(invalid, "bootstrap %s artifact identity is invalid", art.Role);
    // The URL must be exactly origin, repository, "/archive/", the checked 40-hex commit and
    // ".zip", so branch or tag archives are refused.
    if (art.URL != std::string(scoopGitHubWebOrigin) + repository + "/archive/" + art.Commit + ".zip")
      return scoopContractFailure(invalid, "bootstrap %s must use an immutable commit archive", art.Role);
  }
  return plan;
}

Expected<scoopBootstrapReceipt> parseScoopBootstrapReceipt(std::string_view data) {
  scoopBootstrapReceipt r;
  Error err = decodeStrictScoopContract(data, "scoopBootstrapReceipt", [&r](json::ObjectDecoder& d) {
    d.field("schema_version", &r.SchemaVersion).field("status", &r.Status).field("operation", &r.Operation);
    d.object("accelerator", "scoopBootstrapAccelerator", [&r](json::ObjectDecoder& a) {
      auto& acc = r.Accelerator;
      a.field("tw_cli_version", &acc.TWCLIVersion).field("service_version", &acc.ServiceVersion);
      a.field("service_commit", &acc.ServiceCommit).field("service_build_number", &acc.ServiceBuildNumber);
      a.field("ephemeral", &acc.Ephemeral).field("capabilities", &acc.Capabilities);
    });
    d.objectList("artifacts", "scoopBootstrapArtifactReceipt", &r.Artifacts,
                 [](json::ObjectDecoder& a, scoopBootstrapArtifactReceipt& art) {
                   a.field("role", &art.Role).field("commit", &art.Commit).field("selected", &art.Selected);
                   a.field("bytes", &art.Bytes).field("sha256_verified", &art.SHA256Verified);
                 });
    d.field("origin_fallback_allowed", &r.OriginFallbackAllowed);
    d.field("system_proxy_changed", &r.SystemProxyChanged);
    d.field("global_git_config_changed", &r.GlobalGitConfigChanged);
  });
  if (err) return err;
  // The receipt must report status "passed" and hold exactly two artifact receipts.
  if (r.SchemaVersion != 1 || r.Status != "passed" || r.Operation != "scoop-bootstrap" || r.Artifacts.size() != 2)
    return scoopContractFailure(invalid, "unsupported bootstrap receipt identity");
  // Allowing origin fallback gets its own code, distinct from the generic invalid-contract
  // failure.
  if (r.OriginFallbackAllowed)
    return scoopContractFailure(errorcode::scoopAccelerationRequired, "bootstrap origin fallback must be disabled");
  // The bootstrap must have left the system proxy and global Git config untouched and used an
  // ephemeral accelerator.
  if (r.SystemProxyChanged || r.GlobalGitConfigChanged || !r.Accelerator.Ephemeral)
    return scoopContractFailure(invalid, "bootstrap changed global state or did not use an ephemeral runtime");
  const auto& acc = r.Accelerator;
  // Version and build number only need to be non-empty; the service commit must be 40 lowercase
  // hex characters.
  if (acc.TWCLIVersion.empty() || acc.ServiceVersion.empty() || acc.ServiceBuildNumber.empty() ||
      !fullMatch(scoopCommitPattern(), acc.ServiceCommit))
    return scoopContractFailure(errorcode::scoopRuntimeIdentityMismatch, "accelerator identity is incomplete");
  // Unlike the plan, the accelerator's list is not held to an exact size; extra names are allowed.
  std::set<std::string> capabilities = nonEmptySet(acc.Capabilities);
  for (const auto& name : bootstrapCapabilities)
    if (!capabilities.count(name))
      return scoopContractFailure(errorcode::scoopCapabilityMissing, "accelerator receipt lacks %s", name);
  std::set<std::string> seen;
  for (const auto& art : r.Artifacts) {
    if ((art.Role != "core" && art.Role != "main") || seen.count(art.Role) ||
        !fullMatch(scoopCommitPattern(), art.Commit) || art.Bytes <= 0)
      return scoopContractFailure(invalid, "bootstrap artifact receipt is invalid");
    seen.insert(art.Role);
    // Any route not starting with "admin_proxy", "origin" included, fails with the
    // acceleration-required code. This test runs before the hash test, so an artifact failing both
    // reports the route.
    if (!hasPrefix(art.Selected, "admin_proxy"))
      return scoopContractFailure(errorcode::scoopAccelerationRequired, "%s selected %q", art.Role, art.Selected);
    if (!art.SHA256Verified)
      return scoopContractFailure(errorcode::scoopIntegrityMismatch, "%s SHA256 was not verified", art.Role);
  }
  return r;
}

Expected<scoopPlan> parseScoopPlan(std::string_view data) {
  scoopPlan plan;
  Error err = decodeStrictScoopContract(data, "scoopPlan", [&plan](json::ObjectDecoder& d) {
    d.field("schema_version", &plan.SchemaVersion).field("operation", &plan.Operation);
    d.field("target", &plan.Target).field("architecture", &plan.Architecture).field("cache_root", &plan.CacheRoot);
    d.object("bucket", "scoopBucketPlan", [&plan](json::ObjectDecoder& b) {
      auto& bucket = plan.Bucket;
      b.field("name", &bucket.Name).field("commit", &bucket.Commit).field("root", &bucket.Root);
      b.field("manifest_path", &bucket.ManifestPath).field("manifest_sha256", &bucket.ManifestSHA256);
    });
    d.objectList("packages", "scoopPackagePlan", &plan.Packages, [](json::ObjectDecoder& p, scoopPackagePlan& pkg) {
      p.field("identity", &pkg.Identity).field("version", &pkg.Version).field("bucket_commit", &pkg.BucketCommit);
      p.field("manifest_path", &pkg.ManifestPath).field("manifest_sha256", &pkg.ManifestSHA256);
      p.field("dependencies", &pkg.Dependencies).field("contains_scripts", &pkg.ContainsScripts);
      p.objectList("payloads", "scoopPayloadPlan", &pkg.Payloads, [](json::ObjectDecoder& y, scoopPayloadPlan& pay) {
        y.field("id", &pay.ID).field("url", &pay.URL).field("hash_algorithm", &pay.HashAlgorithm);
        y.field("hash", &pay.Hash).field("cache_path", &pay.CachePath);
      });
    });
  });
  if (err) return err;
  // Operation and architecture must be among the listed values, and the target must be a
  // "bucket/name" identity.
  if (plan.SchemaVersion != 1 || !isOneOf(plan.Operation, {"install", "download", "update"}) ||
      !fullMatch(scoopIdentityPattern(), plan.Target) || !isOneOf(plan.Architecture, {"64bit", "32bit", "arm64"}))
    return scoopContractFailure(invalid, "unsupported Scoop plan identity");
  if (!hostpath::validAbsolute(plan.CacheRoot) || plan.Packages.empty())
    return scoopContractFailure(errorcode::scoopCachePathInvalid, "cache root is not an absolute safe Windows path");
  const auto& bucket = plan.Bucket;
  // The bucket must be the target's own bucket, with a 40-hex commit, a 64-hex manifest hash and a
  // ".json" manifest path under its root.
  if (bucket.Name != bucketOf(plan.Target) || !fullMatch(scoopCommitPattern(), bucket.Commit) ||
      !fullMatch(scoopSHA256Pattern(), bucket.ManifestSHA256) || !hostpath::validAbsolute(bucket.Root) ||
      !manifestPathValid(bucket.Root, bucket.ManifestPath))
    return scoopContractFailure(invalid, "bucket metadata is invalid");

  // Every bucket is taken to be a sibling of the target's bucket.
  std::set<std::string> identities, ids, cachePaths;
  for (const auto& pkg : plan.Packages) {
    // The package's manifest is checked under the directory beside bucket.Root that bears the
    // package's bucket name; an empty result is refused.
    const std::string bucketDir = hostpath::sibling(bucket.Root, bucketOf(pkg.Identity));
    if (!fullMatch(scoopIdentityPattern(), pkg.Identity) || identities.count(pkg.Identity) || pkg.Version.empty() ||
        pkg.Payloads.empty() || !fullMatch(scoopCommitPattern(), pkg.BucketCommit) ||
        !fullMatch(scoopSHA256Pattern(), pkg.ManifestSHA256) || bucketDir.empty() ||
        !manifestPathValid(bucketDir, pkg.ManifestPath))
      return scoopContractFailure(invalid, "package identity, version, or payload set is invalid");
    identities.insert(pkg.Identity);
    for (const auto& pay : pkg.Payloads) {
      // Cache paths are compared in lower case, so two that differ only in letter case collide.
      // Payload IDs must be unique across the whole plan, not just within one package.
      std::string lowerCache = toLower(pay.CachePath);
      if (pay.ID.empty() || ids.count(pay.ID) || cachePaths.count(lowerCache))
        return scoopContractFailure(invalid, "payload id or cache path is duplicated");
      ids.insert(pay.ID);
      cachePaths.insert(lowerCache);
      if (!validScoopHTTPSURL(pay.URL)) return scoopContractFailure(invalid, "payload URL is not public HTTPS");
      // Each cache path must lie below the cache root under the host path rules.
      if (!pathWithin(plan.CacheRoot, pay.CachePath))
        return scoopContractFailure(errorcode::scoopCachePathInvalid, "payload cache path escapes the cache root");
      // The hash must match its algorithm: 64 lowercase hex characters for sha256, 128 for sha512.
      // Any other algorithm gets the unsupported-integrity code.
      if (pay.HashAlgorithm == "sha256") {
        if (!fullMatch(scoopSHA256Pattern(), pay.Hash))
          return scoopContractFailure(errorcode::scoopIntegrityMismatch, "payload SHA256 is invalid");
      } else if (pay.HashAlgorithm == "sha512") {
        if (!fullMatch(scoopSHA512Pattern(), pay.Hash))
          return scoopContractFailure(errorcode::scoopIntegrityMismatch, "payload SHA512 is invalid");
      } else {
        return scoopContractFailure(errorcode::scoopIntegrityUnsupported, "payload hash algorithm %q is unsupported",
                                    pay.HashAlgorithm);
      }
    }
  }
  // The target must be one of the listed packages, not just a dependency of one.
  if (!identities.count(plan.Target)) return scoopContractFailure(invalid, "target package is absent from the plan");

  // Identities are unique by now, so emplace never drops a package.
  std::map<std::string, scoopPackagePlan> byIdentity;
  for (const auto& pkg : plan.Packages) byIdentity.emplace(pkg.Identity, pkg);
  for (const auto& [identity, pkg] : byIdentity) {
    for (const auto& dep : pkg.Dependencies) {
      // A direct self-dependency is reported before the general cycle search.
      if (dep == identity) return scoopContractFailure(errorcode::scoopDependencyCycle, "package %s depends on itself", identity);
      // Every dependency must be a well-formed identity that appears in the plan.
      if (!fullMatch(scoopIdentityPattern(), dep) || !byIdentity.count(dep))
        return scoopContractFailure(invalid, "package %s has an unknown dependency", identity);
    }
  }
  // The search returns the identity at which a cycle closes, or "" when the graph has none.
  if (std::string cycle = scoopDependencyGraphCycle(byIdentity); !cycle.empty())
    return scoopContractFailure(errorcode::scoopDependencyCycle, "dependency cycle includes %s", cycle);
  return plan;
}

Expected<scoopReceipt> parseScoopReceipt(std::string_view data) {
  scoopReceipt r;
  Error err = decodeStrictScoopContract(data, "scoopReceipt", [&r](json::ObjectDecoder& d) {
    d.field("schema_version", &r.SchemaVersion).field("status", &r.Status).field("tool", &r.Tool);
    d.field("operation", &r.Operation).field("target", &r.Target).field("architecture", &r.Architecture);
    d.field("bucket_commit", &r.BucketCommit).field("acceleration_policy", &r.AccelerationPolicy);
    d.field("integrity", &r.Integrity).field("system_proxy_changed", &r.SystemProxyChanged);
    d.field("global_git_config_changed", &r.GlobalGitConfigChanged).field("native_exit_code", &r.NativeExitCode);
    d.objectList("packages", "scoopPackageReceipt", &r.Packages, [](json::ObjectDecoder& p, scoopPackageReceipt& pkg) {
      p.field("identity", &pkg.Identity).field("version", &pkg.Version);
      p.objectList("payloads", "scoopPayloadReceipt", &pkg.Payloads,
                   [](json::ObjectDecoder& y, scoopPayloadReceipt& pay) {
                     y.field("id", &pay.ID).field("selected", &pay.Selected).field("bytes", &pay.Bytes);
                     y.field("hash_verified", &pay.HashVerified).field("cache_seeded", &pay.CacheSeeded);
                   });
    });
  });
  if (err) return err;
  // The integrity field must be exactly "manifest-hash-and-native-scoop".
  if (r.SchemaVersion != 1 || r.Status != "passed" || r.Tool != "scoop" ||
      !isOneOf(r.Operation, {"install", "download", "update"}) || !fullMatch(scoopIdentityPattern(), r.Target) ||
      !isOneOf(r.Architecture, {"64bit", "32bit", "arm64"}) || !fullMatch(scoopCommitPattern(), r.BucketCommit) ||
      !isOneOf(r.AccelerationPolicy, {"required", "auto", "none"}) || r.Integrity != "manifest-hash-and-native-scoop")
    return scoopContractFailure(invalid, "unsupported Scoop receipt identity");
  if (r.SystemProxyChanged || r.GlobalGitConfigChanged)
    return scoopContractFailure(invalid, "Scoop workflow changed global network or Git state");
  // A nonzero native exit code is reported with the scoop-native-failed code and the code value.
  if (r.NativeExitCode != 0) return scoopContractFailure(errorcode::scoopNativeFailed, "native Scoop exited with %d", r.NativeExitCode);
  if (r.Packages.empty()) return scoopContractFailure(invalid, "receipt has no packages");
  // As in the plan, payload IDs must be unique across all packages.
  std::set<std::string> identities, ids;
  const std::string& policy = r.AccelerationPolicy;
  for (const auto& pkg : r.Packages) {
    if (!fullMatch(scoopIdentityPattern(), pkg.Identity) || identities.count(pkg.Identity) || pkg.Version.empty() ||
        pkg.Payloads.empty())
      return scoopContractFailure(invalid, "receipt package is invalid or duplicated");
    identities.insert(pkg.Identity);
    for (const auto& pay : pkg.Payloads) {
      if (pay.ID.empty() || pay.Bytes < 0 || ids.count(pay.ID))
        return scoopContractFailure(invalid, "receipt payload is invalid or duplicated");
      ids.insert(pay.ID);
      // Under "required" and "auto" every payload must be hash-verified with a nonzero byte count.
      if ((policy == "required" || policy == "auto") && (!pay.HashVerified || pay.Bytes == 0))
        return scoopContractFailure(errorcode::scoopIntegrityMismatch, "payload %s hash was not verified", pay.ID);
      // Under "auto", Selected "origin" with HashVerified true and Bytes 10 passes; CacheSeeded is
      // not looked at for this policy.
      if (policy == "auto" && pay.Selected != "origin" && !hasPrefix(pay.Selected, "admin_proxy"))
        return scoopContractFailure(invalid, "payload %s has unknown auto selection", pay.ID);
      // Under "required" the route must start with "admin_proxy" and the payload must have been
      // seeded into the cache.
      if (policy == "required" && (!hasPrefix(pay.Selected, "admin_proxy") || !pay.CacheSeeded))
        return scoopContractFailure(errorcode::scoopAccelerationRequired, "payload %s did not use required acceleration", pay.ID);
      // Under "none" a payload must claim no transport: "not-applied", zero bytes and both flags
      // false.
      if (policy == "none" && (pay.Selected != "not-applied" || pay.Bytes != 0 || pay.HashVerified || pay.CacheSeeded))
        return scoopContractFailure(invalid, "payload %s claims transport in none mode", pay.ID);
    }
  }
  return r;
}

namespace {

std::string encodeDocument(const json::Value& doc) {
  // Output is indented, escapes HTML-sensitive characters and ends with a newline.
  return json::encode(doc, {.indent = true, .escapeHTML = true, .trailingNewline = true});
}

}  // namespace

// Writes the keys that parseScoopBootstrapReceipt reads, without checking any of the values.
std::string encodeScoopDocument(const scoopBootstrapReceipt& r) {
  json::Value acc = json::Value::object();
  acc.set("tw_cli_version", r.Accelerator.TWCLIVersion);
  acc.set("service_version", r.Accelerator.ServiceVersion);
  acc.set("service_commit", r.Accelerator.ServiceCommit);
  acc.set("service_build_number", r.Accelerator.ServiceBuildNumber);
  acc.set("ephemeral", r.Accelerator.Ephemeral);
  acc.set("capabilities", r.Accelerator.Capabilities);
  json::Value artifacts = json::Value::array();
  for (const auto& a : r.Artifacts) {
    json::Value v = json::Value::object();
    v.set("role", a.Role);
    v.set("commit", a.Commit);
    v.set("selected", a.Selected);
    // Byte counts are widened to long long before they are stored.
    v.set("bytes", static_cast<long long>(a.Bytes));
    v.set("sha256_verified", a.SHA256Verified);
    artifacts.push(std::move(v));
  }
  json::Value doc = json::Value::object();
  doc.set("schema_version", r.SchemaVersion);
  doc.set("status", r.Status);
  doc.set("operation", r.Operation);
  doc.set("accelerator", std::move(acc));
  doc.set("artifacts", std::move(artifacts));
  doc.set("origin_fallback_allowed", r.OriginFallbackAllowed);
  doc.set("system_proxy_changed", r.SystemProxyChanged);
  doc.set("global_git_config_changed", r.GlobalGitConfigChanged);
  return encodeDocument(doc);
}

// Writes the keys that parseScoopReceipt reads, packages and payloads in their given order,
// without validating them.
std::string encodeScoopDocument(const scoopReceipt& r) {
  json::Value packages = json::Value::array();
  for (const auto& pkg : r.Packages) {
    json::Value payloads = json::Value::array();
    for (const auto& pay : pkg.Payloads) {
      json::Value v = json::Value::object();
      v.set("id", pay.ID);
      v.set("selected", pay.Selected);
      v.set("bytes", static_cast<long long>(pay.Bytes));
      v.set("hash_verified", pay.HashVerified);
      v.set("cache_seeded", pay.CacheSeeded);
      payloads.push(std::move(v));
    }
    json::Value p = json::Value::object();
    p.set("identity", pkg.Identity);
    p.set("version", pkg.Version);
    p.set("payloads", std::move(payloads));
    packages.push(std::move(p));
  }
  json::Value doc = json::Value::object();
  doc.set("schema_version", r.SchemaVersion);
  doc.set("status", r.Status);
  doc.set("tool", r.Tool);
  doc.set("operation", r.Operation);
  doc.set("target", r.Target);
  doc.set("architecture", r.Architecture);
  doc.set("bucket_commit", r.BucketCommit);
  doc.set("acceleration_policy", r.AccelerationPolicy);
  doc.set("integrity", r.Integrity);
  doc.set("system_proxy_changed", r.SystemProxyChanged);
  doc.set("global_git_config_changed", r.GlobalGitConfigChanged);
  doc.set("native_exit_code", r.NativeExitCode);
  doc.set("packages", std::move(packages));
  return encodeDocument(doc);
}

// Builds the plan with the keys parseScoopPlan reads and returns the JSON value, leaving the
// encoding to the caller.
json::Value scoopPlanJSON(const scoopPlan& plan) {
  json::Value bucket = json::Value::object();
  bucket.set("name", plan.Bucket.Name);
  bucket.set("commit", plan.Bucket.Commit);
  bucket.set("root", plan.Bucket.Root);
  bucket.set("manifest_path", plan.Bucket.ManifestPath);
  bucket.set("manifest_sha256", plan.Bucket.ManifestSHA256);
  json::Value packages = json::Value::array();
  for (const auto& pkg : plan.Packages) {
    json::Value payloads = json::Value::array();
    for (const auto& pay : pkg.Payloads) {
      json::Value v = json::Value::object();
      v.set("id", pay.ID);
      v.set("url", pay.URL);
      v.set("hash_algorithm", pay.HashAlgorithm);
      v.set("hash", pay.Hash);
      v.set("cache_path", pay.CachePath);
      payloads.push(std::move(v));
    }
    json::Value p = json::Value::object();
    p.set("identity", pkg.Identity);
    p.set("version", pkg.Version);
    p.set("bucket_commit", pkg.BucketCommit);
    p.set("manifest_path", pkg.ManifestPath);
    p.set("manifest_sha256", pkg.ManifestSHA256);
    p.set("dependencies", pkg.Dependencies);
    p.set("contains_scripts", pkg.ContainsScripts);
    p.set("payloads", std::move(payloads));
    packages.push(std::move(p));
  }
  json::Value doc = json::Value::object();
  doc.set("schema_version", plan.SchemaVersion);
  doc.set("operation", plan.Operation);
  doc.set("target", plan.Target);
  doc.set("architecture", plan.Architecture);
  doc.set("cache_root", plan.CacheRoot);
  doc.set("bucket", std::move(bucket));
  doc.set("packages", std::move(packages));
  return doc;
}

// Writes the bucket update receipt as given, without validating it.
std::string encodeScoopDocument(const scoopBucketUpdateReceipt& r) {
  json::Value doc = json::Value::object();
  doc.set("schema_version", r.SchemaVersion);
  doc.set("status", r.Status);
  doc.set("operation", r.Operation);
  doc.set("bucket", r.Bucket);
  doc.set("acceleration_policy", r.AccelerationPolicy);
  doc.set("selected", r.Selected);
  doc.set("global_git_config_changed", r.GlobalGitConfigChanged);
  doc.set("remote_url_changed", r.RemoteURLChanged);
  return encodeDocument(doc);
}

// Depth-first search with three states per node: a node reached again while still on the current
// path closes a cycle. With a→b and b→a, visiting a marks it OnPath, then b, then a again, so "a"
// comes back. The outer loop follows the map's sorted order, so the same graph always reports the
// same identity.
std::string scoopDependencyGraphCycle(const std::map<std::string, scoopPackagePlan>& packages) {
  enum class State { Unvisited, OnPath, Finished };
  std::map<std::string, State> state;
  std::function<std::string(const std::string&)> visit = [&](const std::string& identity) -> std::string {
    // A first lookup inserts the node as Unvisited, the enum's first value.
    State& s = state[identity];
    if (s == State::OnPath) return identity;
    if (s == State::Finished) return "";
    s = State::OnPath;
    // A dependency absent from the map has no edges and is simply finished.
    if (auto it = packages.find(identity); it != packages.end()) {
      for (const auto& dep : it->second.Dependencies) {
        if (std::string found = visit(dep); !found.empty()) return found;
      }
    }
    state[identity] = State::Finished;
    return "";
  };
  for (const auto& [identity, pkg] : packages) {
    if (std::string found = visit(identity); !found.empty()) return found;
  }
  return "";
}

}  // namespace tw
