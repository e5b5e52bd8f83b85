// What the WinGet end-to-end tests share: the fake native client and
// PowerShell first on PATH, and the environment that points tw-cli at them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/fake_service.h"
#include "platform/fs.h"

namespace tw::test {

// DIR/bin with the fake `winget` and `powershell.exe`, DIR/home and DIR/work.
inline void placeWingetFakes(const testing::TempDir& dir) {
  EXPECT_FALSE(fs::mkdirAll(dir.file("bin")));
  EXPECT_FALSE(fs::mkdirAll(dir.file("home")));
  EXPECT_FALSE(fs::mkdirAll(dir.file("work")));
  EXPECT_FALSE(fs::writeFile(dir.file("bin/winget"),
                             "#!/bin/sh\nexec python3 '" TW_FIXTURES_DIR "/fake_winget.py' \"$@\"\n", 0755));
  EXPECT_FALSE(fs::writeFile(dir.file("bin/powershell.exe"),
                             "#!/bin/sh\nexec python3 '" TW_FIXTURES_DIR "/fake_powershell.py' \"$@\"\n", 0755));
}

// The environment of a tw-cli child: the fakes first on PATH, a private
// home and temporary directory, proxies that would fail if used, the fake
// service's admin port, the workspace directory DIR/work and the fakes' logs.
inline std::vector<std::string> wingetTestEnvironment(const testing::TempDir& dir, int adminPort) {
  return {"PATH=" + dir.file("bin") + ":/usr/bin:/bin",
          "HOME=" + dir.file("home"),
          "TMPDIR=" + dir.path(),
          "HTTPS_PROXY=http://127.0.0.1:9",
          "https_proxy=http://127.0.0.1:9",
          "TARNWICK_ADMIN_PORT=" + std::to_string(adminPort),
          "TARNWICK_WINGET_WORK_DIR=" + dir.file("work"),
          "FAKE_WINGET_LOG=" + dir.file("winget.log"),
          "FAKE_PS_LOG=" + dir.file("powershell.log")};
}

// The workspaces left in DIR/work.
inline std::vector<std::string> wingetWorkspaces(const testing::TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("work"))) out.push_back(e.path().string());
  return out;
}

// The JSON result line of a `winget source update` that installed the
// package with SHA-256 `hash` (2024.1.1.1 before, 2024.2.2.2 after), fetched
// from the origin with the engine's `strategy`.
inline std::string updatedSourceResultLine(const std::string& hash, const std::string& strategy) {
  return "{\"catalog_refresh\":\"native-signed-source-package\",\"catalog_sha256\":\"" + hash +
         "\",\"deployment\":\"updated\",\"download\":{\"acceleration_validation\":"
         "\"direct-selected-no-acceleration-claim\",\"selected\":\"origin\",\"strategy\":\"" + strategy + "\"},"
         "\"operation\":\"source-update\",\"schema_version\":1,\"source_identity_unchanged\":true,"
         "\"source_trust_unchanged\":true,\"source_version_after\":\"2024.2.2.2\",\"source_version_before\":"
         "\"2024.1.1.1\",\"status\":\"passed\",\"system_proxy_changed\":false}\n";
}

}  // namespace tw::test
