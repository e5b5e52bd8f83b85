// The metadata fetches in process: the real capture runner runs a fake
// `powershell.exe` (which decodes the lookup script and records the
// environment it got) and the production download engine fetches from a
// local origin standing in for the content-delivery host (a wrapper around
// the engine rewrites the addresses).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "app/tools/tool_command.h"
#include "app/winget/winget_download.h"
#include "app/winget/winget_metadata_fetch.h"
#include "fixtures/fake_service.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/sha256.h"
#include "platform/strings.h"
#include "support/read_file.h"
#include "support/scoped.h"

namespace tw {
namespace {

using testing::FakeService;
using testing::ScopedEnv;
using testing::ScopedValue;
using testing::TempDir;

// The manifest's digest goes into the version data and the version data's digest into the lookup
// row, so each fetched file is checked against the one before it.
const std::string kManifestPath = "manifests/a/Acme/Tool/1.0/Acme.Tool.yaml";
const std::string kManifest = "PackageIdentifier: Acme.Tool\nPackageVersion: 1.0\n";
const std::string kCDN = "https://cdn.winget.microsoft.com";

std::string versionDataFor(const std::string& manifestHash) {
  // The 2.0 entry carries a dummy all-'f' hash, and 1.0 carries the real manifest path with its
  // hash in upper case, so the fetch for 1.0 has to pick the right entry and accept upper-case
  // hex.
  return "sV: '1.0'\nvD:\n- v: '2.0'\n  rP: manifests/a/Acme/Tool/2.0/Acme.Tool.yaml\n  s256H: " +
         std::string(64, 'f') + "\n- v: '1.0'\n  rP: " + kManifestPath + "\n  s256H: " + toUpper(manifestHash) + "\n";
}

class MetadataFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fs::mkdirAll(dir_.file("bin")));
    ASSERT_FALSE(fs::mkdirAll(dir_.file("root")));
    // The fake is a shell script on a private PATH that hands its arguments to the Python fixture.
    ASSERT_FALSE(fs::writeFile(dir_.file("bin/powershell.exe"),
                               "#!/bin/sh\nexec python3 '" TW_FIXTURES_DIR "/fake_powershell.py' \"$@\"\n", 0755));
    root_ = dir_.file("root");
    versionData_ = versionDataFor(sha256Hex(kManifest));
    hash_ = sha256Hex(versionData_);
    // The row names 2.0 as latest while the tests ask for 1.0; its version-data hash is given in
    // upper case.
    row(R"({"status": "passed", "identity": "Microsoft.Winget.Source_8wekyb3d8bbwe", "signature_kind": "Store",
            "source_version": "2024.1.1.1", "package_id": "Acme.Tool", "latest_version": "2.0",
            "version_data_sha256": ")" + toUpper(hash_) + "\"}");
    serve(versionData_, kManifest);
  }

  // The lookup's answer for Acme.Tool.
  void row(const std::string& rowJSON) {
    // row() wraps a row under "row"; lookupAnswer() lets a case give the fake's other answers
    // (stderr and exit, or raw stdout) instead.
    ASSERT_FALSE(fs::writeFile(dir_.file("lookup.json"), R"({"acme.tool": {"row": )" + rowJSON + "}}"));
  }
  void lookupAnswer(const std::string& answer) {
    ASSERT_FALSE(fs::writeFile(dir_.file("lookup.json"), R"({"acme.tool": )" + answer + "}"));
  }

  // The folder is the first 8 hex digits of the version-data hash. versionDataCache drops the
  // 6-character "/cache" prefix, so the file lands at
  // V2_PVD/<source>/packages/Acme.Tool/<shard>/versionData.mszyml.
  std::string versionDataPath() const { return "/cache/packages/Acme.Tool/" + hash_.substr(0, 8) + "/versionData.mszyml"; }
  std::string versionDataCache() const {
    return root_ + "/WinGet/cache/V2_PVD/Microsoft.Winget.Source_8wekyb3d8bbwe" + versionDataPath().substr(6);
  }
  std::string manifestCache() const {
    return root_ + "/WinGet/cache/V2_M/Microsoft.Winget.Source_8wekyb3d8bbwe/" + kManifestPath;
  }

  static json::Value served(const std::string& body) {
    json::Value answer = json::Value::object();
    answer.set("body", body);
    return answer;
  }

  // The origin's two files; the plan declines, so the engine fetches directly.
  void serve(const std::string& versionData, const std::string& manifest) {
    json::Value admin = json::Value::object();
    admin.set("POST /api/skeinroute/plan", *json::parse(R"({"json": {"supported": false, "ready": true}})"));
    admin.set(versionDataPath(), served(versionData));
    admin.set("/cache/" + kManifestPath, served(manifest));
    json::Value doc = json::Value::object();
    doc.set("admin", admin);
    std::string script = json::encode(doc);
    // Later calls only swap the script on the same service, keeping the admin port already in the
    // environment.
    if (!svc_) {
      svc_ = std::make_unique<FakeService>(script);
      ASSERT_TRUE(svc_->ok()) << svc_->error();
    } else {
      ASSERT_TRUE(svc_->setScript(script));
    }
  }

  // Origin requests for the catalog's files.
  int originHits() const {
    int n = 0;
    for (const auto& r : svc_->requests()) n += hasPrefix(r.path, "/cache/");
    return n;
  }

  // Runs `body` with the fake on PATH, the service's plan in reach and the
  // download engine sent to the local origin for catalog addresses.
  template <class F>
  void withWorld(F body) {
    ScopedEnv path("PATH", dir_.file("bin") + ":/usr/bin:/bin");
    ScopedEnv lookup("FAKE_PS_LOOKUP", dir_.file("lookup.json"));
    ScopedEnv log("FAKE_PS_LOG", dir_.file("powershell.log"));
    ScopedEnv admin("TARNWICK_ADMIN_PORT", std::to_string(svc_->adminPort()));
    ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:9");
    // The production engine is copied before the hook is replaced; calling the hook from inside
    // the wrapper would call the wrapper again.
    const wingetDownloadEngine production = runWingetDownloadEngine;
    ScopedValue<wingetDownloadEngine> engine(runWingetDownloadEngine, [&](const Context& ctx, downloadcmd::Options opts,
                                                                          Writer& progress) {
      // Options are recorded before the address is rewritten, so downloads_ holds the catalog
      // host, not the local origin.
      downloads_.push_back(opts);
      opts.url = replaceAll(opts.url, kCDN, svc_->adminURL());
      return production(ctx, std::move(opts), progress);
    });
    body();
  }

  std::vector<json::Value> lookups() const {
    std::vector<json::Value> out;
    auto text = test::readFile(dir_.file("powershell.log"));
    if (!text) return out;
    // Each line is one JSON record of a fake run; lines that don't parse are skipped.
    for (const std::string& line : split(trimSpace(*text), "\n")) {
      if (auto doc = json::parse(line)) out.push_back(*doc);
    }
    return out;
  }

  TempDir dir_;
  std::string root_;
  std::string versionData_;
  std::string hash_;
  std::unique_ptr<FakeService> svc_;
  std::vector<downloadcmd::Options> downloads_;
  realToolCommandRunner runner_;
};

// Two records come back in order, version data then manifest, and both cache files hold the served
// bytes.
TEST_F(MetadataFetchTest, PrimaryPrefetchPlacesVerifiedFilesOnce) {
  withWorld([&] {
    // The user's letter case finds the row; paths use the indexed id.
    auto records = prefetchWingetPrimaryMetadata(Context::background(), runner_, root_, "acme.TOOL", "1.0");
    ASSERT_TRUE(records) << records.error().text();
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ(json::encode(wingetMetadataRecordJSON((*records)[0])),
              "{\"acceleration_validation\":\"direct-selected-no-acceleration-claim\",\"bytes\":" +
                  std::to_string(versionData_.size()) + ",\"kind\":\"version-data\",\"mode\":\"auto\",\"selected\":"
                  "\"origin\",\"sha256\":\"" + hash_ + "\",\"strategy\":\"direct\"}");
    EXPECT_EQ((*records)[1].kind, "manifest");
    EXPECT_EQ((*records)[1].sha256, sha256Hex(kManifest));
    EXPECT_EQ(*test::readFile(versionDataCache()), versionData_);
    EXPECT_EQ(*test::readFile(manifestCache()), kManifest);

    ASSERT_EQ(downloads_.size(), 2u);
    const downloadcmd::Options& first = downloads_[0];
    EXPECT_FALSE(first.allowStart);
    EXPECT_EQ(first.mode, "auto");
    EXPECT_EQ(first.timeout, std::chrono::seconds(300));
    // The stage file sits in the workspace under "metadata-" and is gone afterwards, while the
    // engine's stdout and stderr stay under auto-metadata-<kind>-<hash>.
    EXPECT_TRUE(hasPrefix(first.outputPath, root_ + "/metadata-")) << first.outputPath;
    EXPECT_EQ(first.url, kCDN + versionDataPath());
    EXPECT_EQ(downloads_[1].url, kCDN + "/cache/" + kManifestPath);
    EXPECT_FALSE(fs::exists(first.outputPath));
    EXPECT_TRUE(fs::isRegularFile(root_ + "/auto-metadata-version-data-" + hash_ + ".stdout"));
    EXPECT_TRUE(fs::isRegularFile(root_ + "/auto-metadata-manifest-" + sha256Hex(kManifest) + ".stderr"));

    auto calls = lookups();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].find("script")->asString(), "lookup");
    const json::Value* env = calls[0].find("env");
    // The id reaches the script as the user typed it, and TEMP and TMP point the script into the
    // workspace.
    EXPECT_EQ(env->find("TARNWICK_WINGET_PACKAGE_ID")->asString(), "acme.TOOL");
    EXPECT_EQ(env->find("TEMP")->asString(), root_);
    EXPECT_EQ(env->find("TMP")->asString(), root_);

    // Both files are in place with their expected hashes: nothing more is fetched.
    int hits = originHits();
    auto again = prefetchWingetPrimaryMetadata(Context::background(), runner_, root_, "Acme.Tool", "1.0");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(again->empty());
    EXPECT_EQ(originHits(), hits);
  });
}

// Each failing answer must stop the lookup with one fixed message; only a failing script adds its
// exit status and trimmed stderr.
TEST_F(MetadataFetchTest, LookupFailures) {
  struct Case {
    const char* name;
    std::string answer;
    std::string message;
  };
  // A complete row apart from its status; the cases below break one member at a time.
  const std::string good = R"("identity": "Microsoft.Winget.Source_8wekyb3d8bbwe", "signature_kind": "Store",
      "package_id": "Acme.Tool", "latest_version": "2.0", "version_data_sha256": ")" + std::string(64, 'a') + "\"";
  const Case cases[] = {
      {"script fails", R"({"stderr": "  Signed source index is missing\n", "exit": 3})",
       "signed source lookup failed: exit status 3: Signed source index is missing"},
      {"status not passed", R"({"row": {"status": "failed", )" + good + "}}",
       "signed source lookup returned no complete package identity"},
      {"other identity", R"({"row": {"status": "passed", )" + replaceAll(good, "8wekyb3d8bbwe", "x") + "}}",
       "signed source lookup returned no complete package identity"},
      {"signature kind case", R"({"row": {"status": "passed", )" + replaceAll(good, "Store", "store") + "}}",
       "signed source lookup returned no complete package identity"},
      {"another package", R"({"row": {"status": "passed", )" + replaceAll(good, "Acme.Tool", "Acme.Tools") + "}}",
       "signed source lookup returned no complete package identity"},
      {"trailing data", R"({"stdout": "{\"status\": \"passed\"} {}"})",
       "signed source lookup returned no complete package identity"},
  };
  withWorld([&] {
    for (const Case& c : cases) {
      lookupAnswer(c.answer);
      auto row = lookupWingetCatalogRow(Context::background(), runner_, root_, "Acme.Tool");
      ASSERT_FALSE(row) << c.name;
      EXPECT_EQ(row.error().text(), c.message) << c.name;
    }
    // Member names match in any letter case; the hash comes back lower-cased.
    lookupAnswer(R"({"row": {"STATUS": "passed", "extra": 1, )" + replaceAll(good, std::string(64, 'a'), std::string(64, 'A')) + "}}");
    auto row = lookupWingetCatalogRow(Context::background(), runner_, root_, "ACME.tool");
    ASSERT_TRUE(row) << row.error().text();
    EXPECT_EQ(row->PackageID, "Acme.Tool");
    EXPECT_EQ(row->VersionDataSHA256, std::string(64, 'a'));
  });
}

TEST_F(MetadataFetchTest, DownloadRefusesWhatItCannotVerify) {
  withWorld([&] {
    // Bytes already cached under another hash stay and stop the operation.
    ASSERT_FALSE(fs::mkdirAll(fs::dirName(versionDataCache()), 0700));
    ASSERT_FALSE(fs::writeFile(versionDataCache(), "other bytes", 0600));
    auto r = prefetchWingetPrimaryMetadata(Context::background(), runner_, root_, "Acme.Tool", "1.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "preserve metadata cache bytes with a different source hash");
    EXPECT_EQ(*test::readFile(versionDataCache()), "other bytes");

    ASSERT_FALSE(fs::removeFile(versionDataCache()));
    // A directory where the file belongs is refused as non-regular.
    ASSERT_FALSE(fs::mkdirAll(versionDataCache(), 0700));
    r = prefetchWingetPrimaryMetadata(Context::background(), runner_, root_, "Acme.Tool", "1.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "preserve a non-regular metadata cache object");
    ASSERT_FALSE(fs::removeFile(versionDataCache()));

    // The origin serves other bytes than the signed index names.
    serve(versionData_ + "# changed\n", kManifest);
    r = prefetchWingetPrimaryMetadata(Context::background(), runner_, root_, "Acme.Tool", "1.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "automatic metadata download failed the signed source SHA256");
    EXPECT_FALSE(fs::exists(versionDataCache()));

    // An empty body is refused as absent.
    serve("", kManifest);
    r = prefetchWingetPrimaryMetadata(Context::background(), runner_, root_, "Acme.Tool", "1.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "automatic metadata download is absent or exceeds its reviewed bound");

    // Every stage file is gone; the engine's outputs stay for diagnosis.
    for (const auto& e : std::filesystem::directory_iterator(root_)) {
      EXPECT_FALSE(hasPrefix(e.path().filename().string(), "metadata-")) << e.path();
    }

    // A cache path outside the workspace is refused with the metadata message.
    auto outside = downloadWingetMetadata(Context::background(), root_, dir_.file("elsewhere"), kCDN + "/cache/x", hash_, "manifest");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().text(), "metadata cache escaped the command workspace");
  });
}

// The origin has no answer for this path, so the engine fails; the error names the kind, and the
// engine's stdout is still kept.
TEST_F(MetadataFetchTest, DownloadFailureNamesTheKind) {
  withWorld([&] {
    auto r = downloadWingetMetadata(Context::background(), root_, manifestCache(), kCDN + "/cache/manifests/missing.yaml",
                                    sha256Hex(kManifest), "manifest");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "automatic downloader could not acquire official manifest metadata");
    EXPECT_TRUE(fs::isRegularFile(root_ + "/auto-metadata-manifest-" + sha256Hex(kManifest) + ".stdout"));
  });
}

TEST_F(MetadataFetchTest, LoggedAddresses) {
  withWorld([&] {
    const std::string vd = kCDN + versionDataPath();
    const std::string manifest = kCDN + "/cache/" + kManifestPath;
    // The address is taken from anything after the marker, up to any trailing text; the same
    // version-data address on two lines is fetched once, and the msix address is not fetched.
    std::string logs = "x WinINet downloading from url: " + vd + "\n" +
                       "y WinINet downloading from url: " + vd + " again\n" +
                       "WinINet downloading from url: " + kCDN + "/cache/source2.msix\n" +
                       "WinINet downloading from url: " + manifest + "\n";
    auto result = prefetchWingetMetadataFromLogs(Context::background(), runner_, root_, logs);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(result->placed);
    ASSERT_EQ(result->records.size(), 2u);
    EXPECT_EQ(result->records[0].kind, "version-data");
    EXPECT_EQ(result->records[1].kind, "manifest");
    EXPECT_EQ(downloads_.size(), 2u);  // the repeated address is fetched once

    // 32 distinct addresses are accepted, a 33rd is refused before it is fetched.
    std::string many;
    for (int i = 0; i < 32; ++i) many += "WinINet downloading from url: " + kCDN + "/cache/other/" + std::to_string(i) + "\n";
    EXPECT_TRUE(prefetchWingetMetadataFromLogs(Context::background(), runner_, root_, many));
    many += "WinINet downloading from url: " + kCDN + "/cache/other/32\n";
    auto tooMany = prefetchWingetMetadataFromLogs(Context::background(), runner_, root_, many);
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error().text(), "metadata dependency URL set exceeds the reviewed bound");
  });
}

TEST_F(MetadataFetchTest, LoggedAddressChecks) {
  const std::string upperShard = toUpper(hash_.substr(0, 8));
  // A query, a fragment, an explicit port or plain http each fail the source check. Encoded ".."
  // and backslash are refused once decoded. An id starting with '-' or a 7-digit shard is invalid,
  // and an upper-case shard does not equal the signed hash's prefix.
  const std::pair<std::string, std::string> cases[] = {
      {kCDN + "/cache/manifests/a.yaml?x=1", "metadata URL is not the official HTTPS source"},
      {kCDN + "/cache/manifests/a.yaml#f", "metadata URL is not the official HTTPS source"},
      {"https://cdn.winget.microsoft.com:8443/cache/manifests/a.yaml", "metadata URL is not the official HTTPS source"},
      {"http://cdn.winget.microsoft.com/cache/manifests/a.yaml", "metadata URL is not the official HTTPS source"},
      {kCDN + "/cache/manifests/a/%2E%2E/b.yaml", "metadata URL path is unsafe"},
      {kCDN + "/cache/manifests/a%5Cb.yaml", "metadata URL path is unsafe"},
      {kCDN + "/cache/packages/-Acme/01234567/versionData.mszyml", "version metadata URL identity is invalid"},
      {kCDN + "/cache/packages/Acme.Tool/0123456/versionData.mszyml", "version metadata URL identity is invalid"},
      {kCDN + "/cache/packages/Acme.Tool/" + upperShard + "/versionData.mszyml",
       "version metadata URL differs from the signed source index"},
      {kCDN + "/cache/manifests/a/Acme/Tool/1.0/Acme.Tool.yaml", "lstat " + root_ +
           "/WinGet/cache/V2_PVD/Microsoft.Winget.Source_8wekyb3d8bbwe/packages: no such file or directory"},
  };
  withWorld([&] {
    for (const auto& [raw, message] : cases) {
      auto r = prefetchWingetMetadataURL(Context::background(), runner_, root_, raw);
      ASSERT_FALSE(r) << raw;
      EXPECT_EQ(r.error().text(), message) << raw;
    }
    // The msix address is accepted but not placed, and no case in this test reached the engine.
    auto ignored = prefetchWingetMetadataURL(Context::background(), runner_, root_, kCDN + "/cache/source2.msix");
    ASSERT_TRUE(ignored) << ignored.error().text();
    EXPECT_FALSE(ignored->placed);
    EXPECT_TRUE(downloads_.empty());
  });
}

}  // namespace
}  // namespace tw
