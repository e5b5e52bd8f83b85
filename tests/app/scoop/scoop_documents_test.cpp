/*
 * Checks the four Scoop document parsers and the shared encoder against exact error texts, each
 * prefixed by its failure code. Each parser test starts from one valid fixture, confirms that it
 * parses, then applies single edits through edited and at and expects the broken rule to be
 * reported. The last test encodes parsed receipts, reads them back through the same parsers and
 * pins the encoder's key order and layout.
 */
#include <gtest/gtest.h>

#include <functional>

#include "app/scoop/scoop_documents.h"
#include "platform/json.h"

namespace tw {
namespace {

// Lowercase hex of commit and SHA256 lengths, so the fixtures pass the contract patterns.
const std::string commitA(40, 'a');
const std::string commitB(40, 'b');
const std::string kSha256Digits(64, 'c');

using Edit = std::function<void(json::Value&)>;

// Parses, applies the edit if one is given, and encodes again, so each case differs from the
// fixture only by that edit plus the encoder's layout.
std::string edited(const std::string& base, const Edit& edit) {
  auto doc = json::parse(base);
  EXPECT_TRUE(doc) << base;
  if (edit) edit(*doc);
  return json::encode(*doc);
}

// Walks the path from v. A key starting with a digit indexes an array by that single digit, so
// only positions 0 to 9 are reachable, and any other key names an object field. Example:
// {"artifacts", "1"} reaches the second artifact.
json::Value& at(json::Value& v, std::initializer_list<std::string_view> path) {
  json::Value* cur = &v;
  for (auto key : path) {
    if (!key.empty() && key[0] >= '0' && key[0] <= '9') cur = &cur->items()[size_t(key[0] - '0')];
    else cur = cur->find(key);
  }
  return *cur;
}

// The plan lists main before core and includes an extra capability, extra.v1, and both are
// accepted.
const std::string bootstrapPlan = R"({"schema_version":1,"operation":"scoop-bootstrap",
  "required_capabilities":["download-gateway.v1","route.github-archive.v1","extra.v1"],
  "artifacts":[
   {"role":"main","repository":"ScoopInstaller/Main","commit":")" + commitB + R"(","url":"https://github.com/ScoopInstaller/Main/archive/)" + commitB + R"(.zip","sha256":")" + kSha256Digits + R"(","size":5},
   {"role":"core","repository":"ScoopInstaller/Scoop","commit":")" + commitA + R"(","url":"https://github.com/ScoopInstaller/Scoop/archive/)" + commitA + R"(.zip","sha256":")" + kSha256Digits + R"(","size":7}]})";

TEST(ScoopDocuments, BootstrapPlan) {
  ASSERT_TRUE(parseScoopBootstrapPlan(bootstrapPlan)) << parseScoopBootstrapPlan(bootstrapPlan).error().text();
  // Trailing whitespace is accepted, but any further value or text fails as trailing JSON.
  EXPECT_TRUE(parseScoopBootstrapPlan(bootstrapPlan + " \n\t"));
  // Unknown fields fail inside artifacts too. Duplicate or empty capability names fail as not
  // exact, while an empty list is reported as missing download-gateway.v1. Roles must be distinct,
  // the core artifact's repository and lowercase commit are checked, and main must point at a
  // commit archive rather than a branch.
  struct Case {
    std::string data;
    std::string text;
  } cases[] = {
      {bootstrapPlan + " {}", "SCOOP_CONTRACT_INVALID: contract contains trailing JSON"},
      {bootstrapPlan + " x", "SCOOP_CONTRACT_INVALID: contract contains trailing JSON"},
      {edited(bootstrapPlan, [](json::Value& v) { at(v, {"artifacts", "0"}).set("extra", 1); }),
       "SCOOP_CONTRACT_INVALID: invalid JSON contract: json: unknown field \"extra\""},
      {edited(bootstrapPlan,
              [](json::Value& v) {
                v.set("required_capabilities",
                      std::vector<std::string>{"download-gateway.v1", "download-gateway.v1", "route.github-archive.v1"});
              }),
       "SCOOP_CONTRACT_INVALID: bootstrap capabilities or artifacts are not exact"},
      {edited(bootstrapPlan,
              [](json::Value& v) {
                v.set("required_capabilities",
                      std::vector<std::string>{"download-gateway.v1", "", "route.github-archive.v1"});
              }),
       "SCOOP_CONTRACT_INVALID: bootstrap capabilities or artifacts are not exact"},
      {edited(bootstrapPlan, [](json::Value& v) { v.set("required_capabilities", std::vector<std::string>{}); }),
       "SCOOP_CAPABILITY_MISSING: bootstrap requires download-gateway.v1"},
      {edited(bootstrapPlan, [](json::Value& v) { at(v, {"artifacts", "1"}).set("role", "main"); }),
       "SCOOP_CONTRACT_INVALID: bootstrap artifact role is invalid or duplicated"},
      {edited(bootstrapPlan, [](json::Value& v) { at(v, {"artifacts", "1"}).set("repository", "ScoopInstaller/Main"); }),
       "SCOOP_CONTRACT_INVALID: bootstrap core artifact identity is invalid"},
      {edited(bootstrapPlan, [](json::Value& v) { at(v, {"artifacts", "1"}).set("commit", std::string(40, 'A')); }),
       "SCOOP_CONTRACT_INVALID: bootstrap core artifact identity is invalid"},
      {edited(bootstrapPlan,
              [](json::Value& v) { at(v, {"artifacts", "0"}).set("url", "https://github.com/ScoopInstaller/Main/archive/master.zip"); }),
       "SCOOP_CONTRACT_INVALID: bootstrap main must use an immutable commit archive"},
  };
  for (const Case& c : cases) {
    auto r = parseScoopBootstrapPlan(c.data);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// Unlike the plan, the receipt's capability list may repeat an entry, and an artifact may be
// selected through admin_proxy with or without the verified-cache suffix.
const std::string bootstrapReceipt = R"({"schema_version":1,"status":"passed","operation":"scoop-bootstrap",
  "accelerator":{"tw_cli_version":"0.9.1","service_version":"1.2.3","service_commit":")" + commitA + R"(",
   "service_build_number":"42","ephemeral":true,"capabilities":["route.github-archive.v1","download-gateway.v1","download-gateway.v1"]},
  "artifacts":[{"role":"core","commit":")" + commitA + R"(","selected":"admin_proxy:verified-cache","bytes":5,"sha256_verified":true},
   {"role":"main","commit":")" + commitB + R"(","selected":"admin_proxy","bytes":6,"sha256_verified":true}],
  "origin_fallback_allowed":false})";

TEST(ScoopDocuments, BootstrapReceipt) {
  ASSERT_TRUE(parseScoopBootstrapReceipt(bootstrapReceipt)) << parseScoopBootstrapReceipt(bootstrapReceipt).error().text();
  // Each edit breaks one rule: origin fallback allowed, a non-ephemeral runtime, a service commit
  // shorter than a commit, a missing route capability, an artifact selected from origin, an
  // unverified digest, or a repeated role.
  struct Case {
    Edit edit;
    std::string text;
  } cases[] = {
      {[](json::Value& v) { v.set("origin_fallback_allowed", true); },
       "SCOOP_ACCELERATION_REQUIRED: bootstrap origin fallback must be disabled"},
      {[](json::Value& v) { at(v, {"accelerator"}).set("ephemeral", false); },
       "SCOOP_CONTRACT_INVALID: bootstrap changed global state or did not use an ephemeral runtime"},
      {[](json::Value& v) { at(v, {"accelerator"}).set("service_commit", "abc"); },
       "SCOOP_RUNTIME_IDENTITY_MISMATCH: accelerator identity is incomplete"},
      {[](json::Value& v) { at(v, {"accelerator"}).set("capabilities", std::vector<std::string>{"download-gateway.v1"}); },
       "SCOOP_CAPABILITY_MISSING: accelerator receipt lacks route.github-archive.v1"},
      {[](json::Value& v) { at(v, {"artifacts", "1"}).set("selected", "origin"); },
       "SCOOP_ACCELERATION_REQUIRED: main selected \"origin\""},
      {[](json::Value& v) { at(v, {"artifacts", "1"}).set("sha256_verified", false); },
       "SCOOP_INTEGRITY_MISMATCH: main SHA256 was not verified"},
      {[](json::Value& v) { at(v, {"artifacts", "1"}).set("role", "core"); },
       "SCOOP_CONTRACT_INVALID: bootstrap artifact receipt is invalid"},
  };
  for (const Case& c : cases) {
    auto r = parseScoopBootstrapReceipt(edited(bootstrapReceipt, c.edit));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// Cache and bucket paths start with a slash here and are accepted as absolute. The bucket's
// manifest path differs from the package's only in letter case, and the plan is still accepted.
const std::string scoopPlanDoc = R"({"schema_version":1,"operation":"install","target":"main/app","architecture":"64bit",
  "cache_root":"/scoop/cache",
  "bucket":{"name":"main","commit":")" + commitA + R"(","root":"/scoop/buckets/main",
   "manifest_path":"/scoop/buckets/main/bucket/app.JSON","manifest_sha256":")" + kSha256Digits + R"("},
  "packages":[
   {"identity":"main/app","version":"1.0","bucket_commit":")" + commitA + R"(",
    "manifest_path":"/scoop/buckets/main/bucket/app.json","manifest_sha256":")" + kSha256Digits + R"(",
    "dependencies":["extras/lib"],"payloads":[{"id":"app","url":"https://example.com/app.zip#/app.7z","hash_algorithm":"sha256",
     "hash":")" + kSha256Digits + R"(","cache_path":"/scoop/cache/app.zip"}]},
   {"identity":"extras/lib","version":"2.0","bucket_commit":")" + commitB + R"(",
    "manifest_path":"/scoop/buckets/extras/bucket/lib.json","manifest_sha256":")" + kSha256Digits + R"(",
    "payloads":[{"id":"lib","url":"https://example.com/lib.zip","hash_algorithm":"sha512",
     "hash":")" + std::string(128, 'd') + R"(","cache_path":"/scoop/cache/lib.zip"}]}]})";

TEST(ScoopDocuments, ScoopPlan) {
  ASSERT_TRUE(parseScoopPlan(scoopPlanDoc)) << parseScoopPlan(scoopPlanDoc).error().text();
  // Turns the package position into a one-character key for at; the view points at the by-value
  // parameter, which lives through the call.
  auto pkg = [](json::Value& v, char i) -> json::Value& { return at(v, {"packages", std::string_view(&i, 1)}); };
  // Duplicate checks span packages and ignore letter case, so APP.zip clashes with app.zip. A
  // cache path outside the root, or one climbing out with .., escapes it. hash_algorithm is
  // accepted only in lowercase, and the hash length must suit its algorithm. A manifest under
  // another bucket makes the package invalid, and self or unknown dependencies are named by
  // package.
  struct Case {
    Edit edit;
    std::string text;
  } cases[] = {
      {[](json::Value& v) { v.set("packages", json::Value::array()); },
       "SCOOP_CACHE_PATH_INVALID: cache root is not an absolute safe Windows path"},
      {[](json::Value& v) { at(v, {"bucket"}).set("name", "extras"); },
       "SCOOP_CONTRACT_INVALID: bucket metadata is invalid"},
      {[&](json::Value& v) { at(pkg(v, '1'), {"payloads", "0"}).set("cache_path", "/scoop/cache/APP.zip"); },
       "SCOOP_CONTRACT_INVALID: payload id or cache path is duplicated"},
      {[&](json::Value& v) { at(pkg(v, '1'), {"payloads", "0"}).set("id", "app"); },
       "SCOOP_CONTRACT_INVALID: payload id or cache path is duplicated"},
      {[&](json::Value& v) { at(pkg(v, '0'), {"payloads", "0"}).set("url", "http://example.com/a"); },
       "SCOOP_CONTRACT_INVALID: payload URL is not public HTTPS"},
      {[&](json::Value& v) { at(pkg(v, '0'), {"payloads", "0"}).set("cache_path", "/scoop/cache2/a"); },
       "SCOOP_CACHE_PATH_INVALID: payload cache path escapes the cache root"},
      {[&](json::Value& v) { at(pkg(v, '0'), {"payloads", "0"}).set("cache_path", "/scoop/cache/../app.zip"); },
       "SCOOP_CACHE_PATH_INVALID: payload cache path escapes the cache root"},
      {[](json::Value& v) { v.set("cache_root", "scoop/cache"); },
       "SCOOP_CACHE_PATH_INVALID: cache root is not an absolute safe Windows path"},
      {[&](json::Value& v) { at(pkg(v, '0'), {"payloads", "0"}).set("hash_algorithm", "SHA256"); },
       "SCOOP_INTEGRITY_UNSUPPORTED: payload hash algorithm \"SHA256\" is unsupported"},
      {[&](json::Value& v) { at(pkg(v, '1'), {"payloads", "0"}).set("hash", kSha256Digits); },
       "SCOOP_INTEGRITY_MISMATCH: payload SHA512 is invalid"},
      {[&](json::Value& v) { pkg(v, '1').set("manifest_path", "/scoop/buckets/main/bucket/lib.json"); },
       "SCOOP_CONTRACT_INVALID: package identity, version, or payload set is invalid"},
      {[](json::Value& v) { v.set("target", "main/other"); at(v, {"bucket"}).set("name", "main"); },
       "SCOOP_CONTRACT_INVALID: target package is absent from the plan"},
      {[&](json::Value& v) { pkg(v, '1').set("dependencies", std::vector<std::string>{"extras/lib"}); },
       "SCOOP_DEPENDENCY_CYCLE: package extras/lib depends on itself"},
      {[&](json::Value& v) { pkg(v, '1').set("dependencies", std::vector<std::string>{"main/none"}); },
       "SCOOP_CONTRACT_INVALID: package extras/lib has an unknown dependency"},
  };
  for (const Case& c : cases) {
    auto r = parseScoopPlan(edited(scoopPlanDoc, c.edit));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
  // Two packages depending on each other form a cycle; either member may be named, so both texts
  // are accepted.
  auto cycle = parseScoopPlan(
      edited(scoopPlanDoc, [&](json::Value& v) { pkg(v, '1').set("dependencies", std::vector<std::string>{"main/app"}); }));
  ASSERT_FALSE(cycle);
  EXPECT_TRUE(cycle.error().text() == "SCOOP_DEPENDENCY_CYCLE: dependency cycle includes main/app" ||
              cycle.error().text() == "SCOOP_DEPENDENCY_CYCLE: dependency cycle includes extras/lib")
      << cycle.error().text();

  // A bucket directly under the root leaves no room for sibling buckets.
  auto underDrive = parseScoopPlan(edited(scoopPlanDoc, [](json::Value& v) {
    at(v, {"bucket"}).set("root", "/main");
    at(v, {"bucket"}).set("manifest_path", "/main/app.json");
  }));
  ASSERT_FALSE(underDrive);
  EXPECT_EQ(underDrive.error().text(), "SCOOP_CONTRACT_INVALID: package identity, version, or payload set is invalid");
}

// Policy auto with an origin selection, a verified hash and no cache seeding is a passing receipt.
const std::string scoopReceiptDoc = R"({"schema_version":1,"status":"passed","tool":"scoop","operation":"install",
  "target":"main/app","architecture":"64bit","bucket_commit":")" + commitA + R"(","acceleration_policy":"auto",
  "integrity":"manifest-hash-and-native-scoop",
  "packages":[{"identity":"main/app","version":"1.0","payloads":[
    {"id":"app","selected":"origin","bytes":5,"hash_verified":true,"cache_seeded":false}]}]})";

TEST(ScoopDocuments, ScoopReceipt) {
  ASSERT_TRUE(parseScoopReceipt(scoopReceiptDoc)) << parseScoopReceipt(scoopReceiptDoc).error().text();
  // Reaches the first payload of the first package.
  auto pay = [](json::Value& v) -> json::Value& { return at(v, {"packages", "0", "payloads", "0"}); };
  // Selections are checked against the policy: mirror is unknown under auto, admin_proxy is
  // refused under required, and not-applied under none still fails. A non-zero native exit code, a
  // changed system proxy, no packages and negative bytes each fail too.
  struct Case {
    Edit edit;
    std::string text;
  } cases[] = {
      {[&](json::Value& v) { pay(v).set("selected", "mirror"); },
       "SCOOP_CONTRACT_INVALID: payload app has unknown auto selection"},
      {[&](json::Value& v) { pay(v).set("hash_verified", false); },
       "SCOOP_INTEGRITY_MISMATCH: payload app hash was not verified"},
      {[&](json::Value& v) { v.set("acceleration_policy", "required"); pay(v).set("selected", "admin_proxy"); },
       "SCOOP_ACCELERATION_REQUIRED: payload app did not use required acceleration"},
      {[&](json::Value& v) {
         v.set("acceleration_policy", "none");
         pay(v).set("selected", "not-applied");
         pay(v).set("hash_verified", false);
       },
       "SCOOP_CONTRACT_INVALID: payload app claims transport in none mode"},
      {[](json::Value& v) { v.set("native_exit_code", 2); }, "SCOOP_NATIVE_FAILED: native Scoop exited with 2"},
      {[](json::Value& v) { v.set("system_proxy_changed", true); },
       "SCOOP_CONTRACT_INVALID: Scoop workflow changed global network or Git state"},
      {[](json::Value& v) { v.set("packages", json::Value::array()); }, "SCOOP_CONTRACT_INVALID: receipt has no packages"},
      {[&](json::Value& v) { pay(v).set("bytes", -1); },
       "SCOOP_CONTRACT_INVALID: receipt payload is invalid or duplicated"},
  };
  for (const Case& c : cases) {
    auto r = parseScoopReceipt(edited(scoopReceiptDoc, c.edit));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// Encoded receipts must read back through their own validators, so the encoder may not emit
// anything the parsers reject.
TEST(ScoopDocuments, WrittenReceiptsReadBackThroughTheirValidators) {
  auto bootstrap = parseScoopBootstrapReceipt(bootstrapReceipt);
  ASSERT_TRUE(bootstrap);
  std::string text = encodeScoopDocument(*bootstrap);
  // These 25 characters are the opening brace, a newline, two spaces of indentation and then
  // schema_version, so the encoder indents and puts schema_version first.
  EXPECT_EQ(text.substr(0, 25), "{\n  \"schema_version\": 1,\n");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_TRUE(parseScoopBootstrapReceipt(text)) << text;

  auto receipt = parseScoopReceipt(scoopReceiptDoc);
  ASSERT_TRUE(receipt);
  receipt->Packages[0].Version = "1<2&3";
  text = encodeScoopDocument(*receipt);
  EXPECT_NE(text.find("1\\u003c2\\u00263"), std::string::npos) << text;
  auto again = parseScoopReceipt(text);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Packages[0].Version, "1<2&3");

  scoopBucketUpdateReceipt update;
  update.Bucket = "extras";
  update.AccelerationPolicy = "auto";
  update.Selected = "origin";
  // Only four fields are set. schema_version, status, operation and the two false flags come from
  // the type's defaults or the encoder, in this fixed order, with a trailing newline.
  EXPECT_EQ(encodeScoopDocument(update),
            "{\n  \"schema_version\": 1,\n  \"status\": \"passed\",\n  \"operation\": \"bucket-update\",\n"
            "  \"bucket\": \"extras\",\n  \"acceleration_policy\": \"auto\",\n  \"selected\": \"origin\",\n"
            "  \"global_git_config_changed\": false,\n  \"remote_url_changed\": false\n}\n");
}

}  // namespace
}  // namespace tw
