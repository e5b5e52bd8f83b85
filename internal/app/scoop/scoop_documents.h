// The JSON documents that the Scoop workflows hand each other, with the
// validator of each: a document is decoded strictly and then checked rule by
// rule; the first rule that fails gives one scoopContractError and an empty
// document.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace tw {

namespace json {
class ObjectDecoder;
}

// GitHub's web origin with a closing slash, the base of commit archives.
inline constexpr std::string_view scoopGitHubWebOrigin = "https://github.com/";

struct scoopBootstrapArtifact {
  std::string Role, Repository, Commit, URL, SHA256;
  std::int64_t Size = 0;
};

struct scoopBootstrapPlan {
  int SchemaVersion = 0;
  std::string Operation;
  std::vector<std::string> RequiredCapabilities;
  std::vector<scoopBootstrapArtifact> Artifacts;
};

struct scoopBootstrapAccelerator {
  std::string TWCLIVersion, ServiceVersion, ServiceCommit, ServiceBuildNumber;
  bool Ephemeral = false;
  std::vector<std::string> Capabilities;
};

struct scoopBootstrapArtifactReceipt {
  std::string Role, Commit, Selected;
  std::int64_t Bytes = 0;
  bool SHA256Verified = false;
};

struct scoopBootstrapReceipt {
  int SchemaVersion = 0;
  std::string Status, Operation;
  scoopBootstrapAccelerator Accelerator;
  std::vector<scoopBootstrapArtifactReceipt> Artifacts;
  bool OriginFallbackAllowed = false;
  bool SystemProxyChanged = false;
  bool GlobalGitConfigChanged = false;
};

struct scoopBucketPlan {
  std::string Name, Commit, Root, ManifestPath, ManifestSHA256;
};

struct scoopPayloadPlan {
  std::string ID, URL, HashAlgorithm, Hash, CachePath;
};

struct scoopPackagePlan {
  std::string Identity, Version, BucketCommit, ManifestPath, ManifestSHA256;
  std::vector<std::string> Dependencies;
  bool ContainsScripts = false;
  std::vector<scoopPayloadPlan> Payloads;
};

struct scoopPlan {
  int SchemaVersion = 0;
  std::string Operation, Target, Architecture, CacheRoot;
  scoopBucketPlan Bucket;
  std::vector<scoopPackagePlan> Packages;
};

struct scoopPayloadReceipt {
  std::string ID, Selected;
  std::int64_t Bytes = 0;
  bool HashVerified = false;
  bool CacheSeeded = false;
};

struct scoopPackageReceipt {
  std::string Identity, Version;
  std::vector<scoopPayloadReceipt> Payloads;
};

struct scoopReceipt {
  int SchemaVersion = 0;
  std::string Status, Tool, Operation, Target, Architecture, BucketCommit, AccelerationPolicy, Integrity;
  bool SystemProxyChanged = false;
  bool GlobalGitConfigChanged = false;
  int NativeExitCode = 0;
  std::vector<scoopPackageReceipt> Packages;
};

// Printed by the bucket update in JSON mode; never read back.
struct scoopBucketUpdateReceipt {
  int SchemaVersion = 1;
  std::string Status = "passed";
  std::string Operation = "bucket-update";
  std::string Bucket, AccelerationPolicy, Selected;
  bool GlobalGitConfigChanged = false;
  bool RemoteURLChanged = false;
};

// The writing form of every document the program writes: keys in record
// order, two-space indentation, "<", ">" and "&" escaped, one final newline.
std::string encodeScoopDocument(const scoopBootstrapReceipt& receipt);
std::string encodeScoopDocument(const scoopReceipt& receipt);
std::string encodeScoopDocument(const scoopBucketUpdateReceipt& receipt);

// The plan as a JSON value, members in record order (the explain document
// embeds it unchanged).
json::Value scoopPlanJSON(const scoopPlan& plan);

// Reads one JSON value strictly through `fields` (which registers the
// record's members on the decoder) and refuses anything but white space after it.
Error decodeStrictScoopContract(std::string_view data, const std::string& recordType,
                                const std::function<void(json::ObjectDecoder&)>& fields);

Expected<scoopBootstrapPlan> parseScoopBootstrapPlan(std::string_view data);
Expected<scoopBootstrapReceipt> parseScoopBootstrapReceipt(std::string_view data);
Expected<scoopPlan> parseScoopPlan(std::string_view data);
Expected<scoopReceipt> parseScoopReceipt(std::string_view data);

// The identity of a package on a dependency cycle, or "" when there is none.
std::string scoopDependencyGraphCycle(const std::map<std::string, scoopPackagePlan>& packages);

}  // namespace tw
