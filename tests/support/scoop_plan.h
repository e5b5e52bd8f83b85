// The plan that the fake Scoop planner prints for one package "main/app"
// of the bucket "main" with one payload (tests/fixtures/fake_scoop_tools.py).
#pragma once

#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/sha256.h"

namespace tw::test {

struct scoopFixturePlanParts {
  std::string operation;  // "install", "download" or "update"
  std::string url;        // the payload's
  std::string scoopRoot;  // its cache is ROOT/cache, the bucket ROOT/buckets/main
  std::string manifestPath;
  std::string manifest;  // the manifest's text
  std::string cachePath;
  std::string payloadSHA256;
  std::string commit;  // of the bucket
};

inline json::Value scoopFixturePlan(const scoopFixturePlanParts& p) {
  json::Value payload = json::Value::object();
  payload.set("id", "main/app:0");
  payload.set("url", p.url);
  payload.set("hash_algorithm", "sha256");
  payload.set("hash", p.payloadSHA256);
  payload.set("cache_path", p.cachePath);
  json::Value pkg = json::Value::object();
  pkg.set("identity", "main/app");
  pkg.set("version", "1.0");
  pkg.set("bucket_commit", p.commit);
  pkg.set("manifest_path", p.manifestPath);
  pkg.set("manifest_sha256", sha256Hex(p.manifest));
  pkg.set("dependencies", std::vector<std::string>{});
  pkg.set("contains_scripts", false);
  json::Value payloads = json::Value::array();
  payloads.push(payload);
  pkg.set("payloads", payloads);
  json::Value bucket = json::Value::object();
  bucket.set("name", "main");
  bucket.set("commit", p.commit);
  bucket.set("root", p.scoopRoot + "/buckets/main");
  bucket.set("manifest_path", p.manifestPath);
  bucket.set("manifest_sha256", sha256Hex(p.manifest));
  json::Value plan = json::Value::object();
  plan.set("schema_version", 1);
  plan.set("operation", p.operation);
  plan.set("target", "main/app");
  plan.set("architecture", "64bit");
  plan.set("cache_root", p.scoopRoot + "/cache");
  plan.set("bucket", bucket);
  json::Value packages = json::Value::array();
  packages.push(pkg);
  plan.set("packages", packages);
  return plan;
}

}  // namespace tw::test
