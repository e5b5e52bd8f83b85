// The native state check after native Scoop ran: the layout rules (bin and
// shim shapes, persist sources, paths kept under their roots), and the
// installed manifest read as the program reads every JSON document: keys
// (and the plan's architecture among the members of "architecture") match
// exactly, else ignoring letter case, and a member of "architecture" that is
// not an object is a decoding failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/scoop/scoop_native_state.h"
#include "fixtures/fake_service.h"
#include "platform/format.h"

namespace tw {
namespace {

using testing::TempDir;
using testing::detail::writeFile;

// A Scoop root after an install of main/app 1.0 for `architecture`: the
// version directory, the shims directory and the files `present` (relative
// to the root), with `manifest` as the package's manifest.
struct InstalledScoopRoot {
  InstalledScoopRoot(const std::string& manifest, const std::vector<std::string>& present = {},
                     const std::string& architecture = "64bit") {
    std::filesystem::create_directories(dir.file("scoop/apps/app/1.0"));
    std::filesystem::create_directories(dir.file("scoop/shims"));
    for (const std::string& file : present) writeFile(dir.file("scoop/" + file), "x");
    writeFile(dir.file("app.json"), manifest);
    plan.CacheRoot = dir.file("scoop/cache");
    plan.Architecture = architecture;
    scoopPackagePlan pkg;
    pkg.Identity = "main/app";
    pkg.Version = "1.0";
    pkg.ManifestPath = dir.file("app.json");
    plan.Packages.push_back(pkg);
  }
  TempDir dir;
  scoopPlan plan;
};

TEST(ScoopNativeState, BinAndPersistShapes) {
  struct Case {
    std::string raw;
    std::vector<std::pair<std::string, std::string>> bins;
    std::string error;
  } cases[] = {
      {"", {}, ""},
      {"null", {}, ""},
      {R"("bin\\tool.ps1")", {{"bin\\tool.ps1", "tool"}}, ""},
      {R"(["a.exe", ["tool.exe", "t.ps1"], ["x.exe", null], ["archive.tar.gz"]])",
       {{"a.exe", "a"}, {"tool.exe", "t"}, {"x.exe", "x"}, {"archive.tar.gz", "archive.tar"}}, ""},
      {R"([["x.exe", ""]])", {}, "bin alias is invalid"},
      {R"([[]])", {}, "bin entry is empty"},
      {R"([[5]])", {}, "bin target is invalid"},
      {R"([{}])", {}, "bin entry has unsupported shape"},
      {R"({"a": 1})", {}, "bin must be a string or array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto bins = parseScoopNativeBins(c.raw);
    if (!c.error.empty()) {
      ASSERT_FALSE(bins);
      EXPECT_EQ(bins.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(bins) << bins.error().text();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& b : *bins) got.emplace_back(b.Target, b.Shim);
    EXPECT_EQ(got, c.bins);
  }
  EXPECT_EQ(*parseScoopNativePersist(R"(["data", ["conf", "x"]])"), (std::vector<std::string>{"data", "conf"}));
  EXPECT_EQ(parseScoopNativePersist("[[]]").error().text(), "persist entry is empty");
  EXPECT_EQ(parseScoopNativePersist("[[1]]").error().text(), "persist source is invalid");
  EXPECT_EQ(parseScoopNativePersist("[true]").error().text(), "persist entry has unsupported shape");
  EXPECT_EQ(parseScoopNativePersist("3").error().text(), "persist must be a string or array");
  EXPECT_EQ(scoopDefaultShim(".hidden"), "");
}

TEST(ScoopNativeState, PathsStayUnderTheirRoots) {
  EXPECT_EQ(*safeScoopRelativePath("/s/apps/a/1", "bin\\sub/../tool.exe"), "/s/apps/a/1/bin/tool.exe");
  for (const char* unsafe : {"", "..\\x.exe", "a/../../x", "/etc/passwd", "\\x", "C:\\x", "c:x"})
    EXPECT_EQ(safeScoopRelativePath("/s", unsafe).error().text(), "unsafe relative path " + quote(unsafe)) << unsafe;
  EXPECT_EQ(*safeScoopInstallPath("/s", {"apps", "a", "1.0"}), "/s/apps/a/1.0");
  for (const char* part : {"1\\0", "1/0", "c:1", "..", ".", ""})
    EXPECT_EQ(safeScoopInstallPath("/s", {"apps", "a", part}).error().text(),
              "unsafe install path component " + quote(part));
}

TEST(ScoopNativeState, ArchitectureMembersShimsAndPersistLinks) {
  // The architecture's null "bin" falls back to the top level; its empty list does not.
  InstalledScoopRoot fallback(R"({"bin": "tool.exe", "architecture": {"arm64": {"bin": null}}})", {}, "arm64");
  writeFile(fallback.dir.file("scoop/apps/app/1.0/tool.exe"), "x");
  std::filesystem::create_directories(fallback.dir.file("scoop/shims/tool"));
  EXPECT_EQ(verifyNativeScoopState(fallback.plan).text(), "package main/app shim \"tool\" is absent");
  writeFile(fallback.dir.file("scoop/shims/tool.cmd"), "x");
  EXPECT_FALSE(verifyNativeScoopState(fallback.plan));

  InstalledScoopRoot empty(R"({"bin": "tool.exe", "architecture": {"arm64": {"bin": []}}})", {}, "arm64");
  EXPECT_FALSE(verifyNativeScoopState(empty.plan));

  // A persist source left as a link counts without being followed; a bin target is followed.
  InstalledScoopRoot links(R"({"bin": "tool.exe", "persist": ["data"]})", {}, "arm64");
  std::filesystem::create_symlink("/nonexistent", links.dir.file("scoop/apps/app/1.0/tool.exe"));
  std::filesystem::create_symlink("/nonexistent", links.dir.file("scoop/apps/app/1.0/data"));
  EXPECT_EQ(verifyNativeScoopState(links.plan).text().rfind("package main/app bin \"tool.exe\" is absent: stat ", 0), 0u);
  std::filesystem::remove(links.dir.file("scoop/apps/app/1.0/tool.exe"));
  writeFile(links.dir.file("scoop/apps/app/1.0/tool.exe"), "x");
  writeFile(links.dir.file("scoop/shims/tool.exe"), "x");
  EXPECT_FALSE(verifyNativeScoopState(links.plan)) << verifyNativeScoopState(links.plan).text();
}

TEST(ScoopNativeStateManifest, KeysMatchIgnoringCaseAndArchitectureMembersAreObjects) {
  const std::vector<std::string> tool = {"apps/app/1.0/tool.exe", "shims/tool.exe"};
  struct Case {
    std::string manifest;
    std::vector<std::string> present;
    std::string error;  // the whole text, or its start when it ends with "..."
  } cases[] = {
      {R"({"version":"1.0","Bin":"missing.exe"})", {}, "package main/app bin \"missing.exe\" is absent: stat ..."},
      {R"({"BIN":"tool.exe"})", {"apps/app/1.0/tool.exe"}, "package main/app shim \"tool\" is absent"},
      {R"({"Persist":["data"]})", {}, "package main/app persist source \"data\" is absent: lstat ..."},
      // A repeated key, in any letter case, keeps its last value.
      {R"({"bin":"tool.exe","BIN":"other.exe"})", tool, "package main/app bin \"other.exe\" is absent: stat ..."},
      // The architecture's member and its keys are found ignoring case too.
      {R"({"bin":"tool.exe","Architecture":{"64BIT":{"Bin":"arch.exe"}}})", tool,
       "package main/app bin \"arch.exe\" is absent: stat ..."},
      // Every member must be an object or null, not only the plan's own.
      {R"({"version":"1.0","architecture":{"32bit":5}})", {},
       "decode package main/app manifest: json: cannot unmarshal number into Go value of type "
       "main.scoopNativeArchitecture"},
      {R"({"bin":"tool.exe","architecture":{"64bit":{},"arm64":"x"}})", tool,
       "decode package main/app manifest: json: cannot unmarshal string into Go value of type "
       "main.scoopNativeArchitecture"},
      {R"({"architecture":["64bit"]})", {},
       "decode package main/app manifest: json: cannot unmarshal array into Go value of type "
       "map[string]main.scoopNativeArchitecture"},
      {R"({"ARCHITECTURE":{"64bit":{"BIN":[["tool.exe","t.ps1"]]}}})", {"apps/app/1.0/tool.exe"},
       "package main/app shim \"t\" is absent"},
      // What passes: a null member falls back to the top level; another
      // architecture's member is not examined beyond its shape.
      {R"({"bin":"tool.exe","architecture":{"64bit":null,"32bit":{"bin":"x86.exe"}}})", tool, ""},
      {R"({"Bin":"tool.exe","Architecture":{"64bit":{"Bin":null,"Persist":"data"}}})",
       {"apps/app/1.0/tool.exe", "shims/tool.cmd", "apps/app/1.0/data"}, ""},
      {R"({"version":"1.0","architecture":null})", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    InstalledScoopRoot root(c.manifest, c.present);
    const std::string got = verifyNativeScoopState(root.plan).text();
    if (c.error.size() > 3 && c.error.substr(c.error.size() - 3) == "...") {
      const std::string start = c.error.substr(0, c.error.size() - 3);
      EXPECT_EQ(got.substr(0, start.size()), start) << got;
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
}

}  // namespace
}  // namespace tw
