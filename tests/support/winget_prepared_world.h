// The world of the prepared WinGet operations end to end: the fake native
// client and PowerShell first on PATH, a signed index that vouches for one
// package's version data, and the fake service planning every download onto
// a route of its own admin listener (the signed metadata and the installers
// the fake client selects come from loopback; a proxy on a closed port
// catches any request that would leave the machine).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/fake_service.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/sha256.h"
#include "platform/strings.h"
#include "support/cli_runner.h"
#include "support/read_file.h"
#include "support/winget_world.h"

namespace tw::test {

using testing::FakeService;
using testing::TempDir;
using words = std::vector<std::string>;

inline const std::string kManifest = "PackageIdentifier: A.B\nPackageVersion: 1.0\n";
inline const std::string kManifestPath = "manifests/a/A/B/1.0/A.B.yaml";
inline const std::string kInstaller = "installer bytes of A.B 1.0\n";
inline const words kPinned = {"--id", "A.B", "--exact", "--version", "1.0", "--architecture", "x64"};

// An installer as the fake winget selects it, and the bytes the local origin
// serves for its URL.
struct Installer {
  std::string id = "A.B", version = "1.0", name = "app.exe", type = "exe";
  std::string bytes = kInstaller;
  std::string served;  // what the origin answers; `bytes` when empty
  std::string servedFile;  // else a file whose bytes the origin answers (large installers)
  int bodyDelayMs = 0;  // the origin's pause between the answer's head and its body

  std::string sha256() const { return sha256Hex(bytes); }
  std::string url() const { return "https://downloads.example/" + name; }

  json::Value selection() const {
    json::Value v = json::Value::object();
    v.set("id", id);
    v.set("version", version);
    v.set("sha256", sha256());
    v.set("type", type);
    v.set("url", url());
    v.set("name", name);
    return v;
  }
};

// The extra manifests that the version data lists for WinGet to ask for.
inline std::string extraManifestPath(int n) { return "manifests/extra/m" + std::to_string(n) + ".yaml"; }
inline std::string extraManifest(int n) { return "extra manifest " + std::to_string(n) + "\n"; }
inline constexpr int kExtraManifests = 17;

inline std::string versionData() {
  std::string doc = "sV: '1.0'\nvD:\n- v: 1.0\n  rP: " + kManifestPath + "\n  s256H: " + sha256Hex(kManifest) + "\n";
  for (int n = 0; n < kExtraManifests; ++n) {
    doc += "- v: 0." + std::to_string(n) + "\n  rP: " + extraManifestPath(n) + "\n  s256H: " +
           sha256Hex(extraManifest(n)) + "\n";
  }
  return doc;
}

inline json::Value body(const std::string& text) {
  json::Value answer = json::Value::object();
  answer.set("body", text);
  return answer;
}

// Bytes that need not be text, such as an MSZIP buffer.
inline json::Value binaryBody(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 0xF]);
  }
  json::Value answer = json::Value::object();
  answer.set("body_hex", hex);
  return answer;
}

class PreparedWorld {
 public:
  PreparedWorld() {
    placeWingetFakes(dir);
    publishVersionData(versionData());
  }

  // The version data the signed index vouches for and the origin serves.
  void publishVersionData(const std::string& bytes) {
    versionDataBytes = bytes;
    EXPECT_FALSE(fs::writeFile(dir.file("lookup.json"),
                               R"({"a.b": {"row": {"status": "passed", "identity": "Microsoft.Winget.Source_8wekyb3d8bbwe",
                                 "signature_kind": "Store", "source_version": "2024.1.1.1", "package_id": "A.B",
                                 "latest_version": "1.0", "version_data_sha256": ")" + sha256Hex(bytes) + "\"}}}"));
  }

  // Starts the service with the catalog files and `installers` on its routes.
  void serve(const std::vector<Installer>& installers) {
    json::Value admin = json::Value::object();
    json::Value plan = json::Value::object();
    plan.set("plan_to", "/files");
    admin.set("POST /api/skeinroute/plan", plan);
    admin.set("/files/cache/packages/A.B/" + sha256Hex(versionDataBytes).substr(0, 8) + "/versionData.mszyml",
              binaryBody(versionDataBytes));
    admin.set("/files/cache/" + kManifestPath, body(kManifest));
    for (int n = 0; n < kExtraManifests; ++n) admin.set("/files/cache/" + extraManifestPath(n), body(extraManifest(n)));
    for (const Installer& i : installers) {
      json::Value answer = body(i.served.empty() ? i.bytes : i.served);
      if (!i.servedFile.empty()) {
        answer = json::Value::object();
        answer.set("body_file", i.servedFile);
      }
      if (i.bodyDelayMs > 0) answer.set("body_delay_ms", i.bodyDelayMs);
      admin.set("/files/" + i.name, std::move(answer));
    }
    json::Value doc = json::Value::object();
    doc.set("admin", std::move(admin));
    svc = std::make_unique<FakeService>("{}");
    ASSERT_TRUE(svc->ok()) << svc->error();
    ASSERT_TRUE(svc->setScript(json::encode(doc)));
  }

  // The fake winget's script: one entry per download run (the last repeats).
  void script(const std::vector<json::Value>& runs, const json::Value& install = json::Value::object()) {
    json::Value list = json::Value::array();
    for (const json::Value& run : runs) list.push(run);
    json::Value doc = json::Value::object();
    doc.set("runs", std::move(list));
    doc.set("install", install);
    ASSERT_FALSE(fs::writeFile(dir.file("winget.json"), json::encode(doc)));
  }

  // The environment of a tw-cli child in this world.
  words environment(const words& extraEnv = {}) const {
    words env = wingetTestEnvironment(dir, svc ? svc->adminPort() : 9);
    env.insert(env.end(), {"FAKE_WINGET_SCRIPT=" + dir.file("winget.json"), "FAKE_PS_LOOKUP=" + dir.file("lookup.json")});
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return env;
  }

  ProcessRun run(const words& wingetArgs, const words& extraEnv = {}, bool json = false) const {
    words env = environment(extraEnv);
    words args{"winget"};
    if (json) args.insert(args.begin(), "--json");
    args.insert(args.end(), wingetArgs.begin(), wingetArgs.end());
    return runCLI(args, env);
  }

  ProcessRun download(const words& extraEnv = {}, bool json = false) const {
    words args{"download"};
    args.insert(args.end(), kPinned.begin(), kPinned.end());
    args.insert(args.end(), {"--download-directory", dir.file("out/new")});
    return run(args, extraEnv, json);
  }

  // The words of a pinned install after "winget".
  static words installWords() {
    words args{"install"};
    args.insert(args.end(), kPinned.begin(), kPinned.end());
    args.push_back("--silent");
    return args;
  }

  ProcessRun install(const words& extraEnv = {}, bool json = false) const { return run(installWords(), extraEnv, json); }

  std::vector<std::string> workspaces() const { return wingetWorkspaces(dir); }

  // The fake winget's calls, each as its words joined by spaces.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    auto text = test::readFile(dir.file("winget.log"));
    if (!text) return out;
    for (const std::string& line : split(trimSpace(*text), "\n")) {
      auto doc = json::parse(line);
      if (!doc) continue;
      words w;
      for (const json::Value& v : doc->items()) w.push_back(v.asString());
      out.push_back(join(w, " "));
    }
    return out;
  }

  size_t downloadRuns() const {
    size_t n = 0;
    for (const std::string& call : calls()) n += hasPrefix(call, "download ");
    return n;
  }

  TempDir dir;
  std::unique_ptr<FakeService> svc;
  std::string versionDataBytes;
};

inline json::Value selecting(const std::vector<Installer>& installers) {
  json::Value select = json::Value::array();
  for (const Installer& i : installers) select.push(i.selection());
  json::Value run = json::Value::object();
  run.set("select", std::move(select));
  return run;
}

inline json::Value with(json::Value run, const std::string& key, json::Value value) {
  run.set(key, std::move(value));
  return run;
}

}  // namespace tw::test
