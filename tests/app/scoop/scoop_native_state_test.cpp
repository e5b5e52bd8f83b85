// The native state check reads the installed manifest as the program reads
// every JSON document: keys (and the plan's architecture among the members
// of "architecture") match exactly, else ignoring letter case, and a member
// of "architecture" that is not an object is a decoding failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/scoop/scoop_native_state.h"
#include "fixtures/fake_service.h"

namespace tw {
namespace {

using testing::TempDir;
using testing::detail::writeFile;

// A Scoop root after an install of main/app 1.0 for 64bit: the version
// directory, the shims directory and the files `present` (relative to the
// root), with `manifest` as the package's manifest.
struct InstalledScoopRoot {
  InstalledScoopRoot(const std::string& manifest, const std::vector<std::string>& present) {
    std::filesystem::create_directories(dir.file("scoop/apps/app/1.0"));
    std::filesystem::create_directories(dir.file("scoop/shims"));
    for (const std::string& file : present) writeFile(dir.file("scoop/" + file), "x");
    writeFile(dir.file("app.json"), manifest);
    plan.CacheRoot = dir.file("scoop/cache");
    plan.Architecture = "64bit";
    scoopPackagePlan pkg;
    pkg.Identity = "main/app";
    pkg.Version = "1.0";
    pkg.ManifestPath = dir.file("app.json");
    plan.Packages.push_back(pkg);
  }
  TempDir dir;
  scoopPlan plan;
};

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
