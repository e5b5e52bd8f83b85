// tools/install-deps.sh as a new user meets it, with fake apt-get,
// dpkg-query and dotnet on a PATH that holds nothing else but the shell
// tools the script uses: without the .NET 10 SDK that the tests need (no
// dotnet, or one with older SDKs only) it stops before it installs
// anything, and says what to install.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/fake_service.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "support/cli_runner.h"

namespace tw {
namespace {

namespace fsys = std::filesystem;
using testing::detail::readFile;
using testing::detail::writeFile;

const std::string installDeps = std::string(TW_FIXTURES_DIR) + "/../../tools/install-deps.sh";

// The shell tools the script uses, linked into `bin`, the test's whole PATH.
void linkShellTools(const std::string& bin) {
  for (const char* tool : {"bash", "grep", "mktemp", "cat", "rm"}) {
    auto found = proc::lookPath(tool);
    ASSERT_TRUE(found) << found.error().text();
    fsys::create_symlink(*found, bin + "/" + tool);
  }
}

TEST(InstallDeps, WithoutTheDotnetSDKStopsBeforeInstallingAnything) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool dotnet;          // a dotnet on PATH
    bool dotnetInstalled;  // PowerShell and the reference assemblies already in place
    int exitCode;
    std::string aptRun;     // the words of apt-get's last run, "" when it never ran
    std::string dotnetRuns;  // the first word of each dotnet run but --list-sdks
    std::string sdks = "10.0.401 [/usr/share/dotnet/sdk]\n";  // what dotnet --list-sdks lists
  };
  const Case cases[] = {
      {"no dotnet", {}, false, false, 1, "", ""},
      {"no dotnet, nothing to install with it", {}, false, true, 0, "install", ""},
      {"no dotnet, building only", {"--build"}, false, false, 0, "install", ""},
      {"dotnet", {}, true, false, 0, "install", "tool\nrestore"},
      // An older SDK alone is no .NET 10 SDK: nothing is installed with it.
      {"dotnet with an SDK 8", {}, true, false, 1, "", "", "8.0.404 [/usr/share/dotnet/sdk]\n"},
      {"dotnet with no SDK", {}, true, false, 1, "", "", ""},
      {"dotnet with an SDK 8, nothing to install with it", {}, true, true, 0, "install", "",
       "8.0.404 [/usr/share/dotnet/sdk]\n"},
      {"dotnet with SDKs 8 and 10", {}, true, false, 0, "install", "tool\nrestore",
       "8.0.404 [/usr/share/dotnet/sdk]\n10.0.100 [/usr/share/dotnet/sdk]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string bin = dir.file("bin"), home = dir.file("home"), nuget = dir.file("nuget");
    fsys::create_directories(bin);
    fsys::create_directories(home);
    ASSERT_NO_FATAL_FAILURE(linkShellTools(bin));
    auto fake = [&](const std::string& name, const std::string& body) {
      writeFile(bin + "/" + name, "#!/bin/sh\n" + body);
      ::chmod((bin + "/" + name).c_str(), 0755);
    };
    fake("dpkg-query", "exit 1\n");  // no package is installed
    fake("apt-get", "echo \"$1\" > '" + dir.file("apt.log") + "'\n");
    if (c.dotnet) {
      writeFile(dir.file("sdks"), c.sdks);
      fake("dotnet", "if [ \"$1\" = --list-sdks ]; then cat '" + dir.file("sdks") + "'; exit 0; fi\necho \"$1\" >> '" +
                         dir.file("dotnet.log") + "'\n");
    }
    if (c.dotnetInstalled) {
      const std::string references = nuget + "/microsoft.netframework.referenceassemblies.net48/1.0.3/build/.NETFramework/v4.8";
      fsys::create_directories(home + "/.dotnet/tools");
      fsys::create_directories(references);
      writeFile(home + "/.dotnet/tools/pwsh", "");
      ::chmod((home + "/.dotnet/tools/pwsh").c_str(), 0755);
      writeFile(references + "/mscorlib.dll", "");
    }

    auto run = test::runProgramIn(dir.path(), installDeps, c.args,
                                  {"PATH=" + bin, "HOME=" + home, "NUGET_PACKAGES=" + nuget});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_EQ(trimSpace(readFile(dir.file("apt.log"))), c.aptRun);
    EXPECT_EQ(readFile(dir.file("dotnet.log")), c.dotnetRuns.empty() ? "" : c.dotnetRuns + "\n");
    if (c.exitCode == 1) {
      EXPECT_TRUE(contains(run.err, "the tests need the .NET 10 SDK (dotnet)")) << run.err;
      EXPECT_TRUE(contains(run.err, "then run tools/install-deps.sh again")) << run.err;
    }
  }
}

// The script restores the reference assemblies where the configure looks
// for them (cmake/nuget_packages.cmake, run here by `cmake -P`): with
// NUGET_PACKAGES unset, empty (which NuGet takes as unset) or naming a
// folder. Assemblies in that folder leave the script nothing to restore.
TEST(InstallDeps, TheScriptAndTheConfigureTakeOneNuGetFolder) {
  auto cmake = proc::lookPath("cmake");
  ASSERT_TRUE(cmake) << cmake.error().text();
  struct Case {
    std::string name;
    std::optional<std::string> variable;  // NUGET_PACKAGES, relative to the scratch folder
    std::string folder;                   // where both look, relative to it
  };
  const Case cases[] = {
      {"unset", std::nullopt, "home/.nuget/packages"},
      {"empty", "", "home/.nuget/packages"},
      {"a folder", "nuget", "nuget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string bin = dir.file("bin"), home = dir.file("home");
    fsys::create_directories(bin);
    ASSERT_NO_FATAL_FAILURE(linkShellTools(bin));
    writeFile(bin + "/dpkg-query", "#!/bin/sh\nexit 1\n");
    writeFile(bin + "/apt-get", "#!/bin/sh\nexit 0\n");
    writeFile(bin + "/dotnet", "#!/bin/sh\nif [ \"$1\" = --list-sdks ]; then echo '10.0.100 [/usr/share/dotnet/sdk]'; "
                               "exit 0; fi\necho \"$1\" >> '" + dir.file("dotnet.log") + "'\n");
    for (const char* tool : {"dpkg-query", "apt-get", "dotnet"}) ::chmod((bin + "/" + tool).c_str(), 0755);
    fsys::create_directories(home + "/.dotnet/tools");
    writeFile(home + "/.dotnet/tools/pwsh", "");
    ::chmod((home + "/.dotnet/tools/pwsh").c_str(), 0755);
    const std::string references =
        dir.file(c.folder) + "/microsoft.netframework.referenceassemblies.net48/1.0.3/build/.NETFramework/v4.8";
    fsys::create_directories(references);
    writeFile(references + "/mscorlib.dll", "");

    std::vector<std::string> env = {"PATH=" + bin, "HOME=" + home};
    if (c.variable) env.push_back("NUGET_PACKAGES=" + (c.variable->empty() ? "" : dir.file(*c.variable)));
    auto run = test::runProgramIn(dir.path(), installDeps, {}, env);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(readFile(dir.file("dotnet.log")), "") << "nothing to restore";

    writeFile(dir.file("print.cmake"), "include(\"" + std::string(TW_SOURCE_DIR) +
                                           "/cmake/nuget_packages.cmake\")\nmessage(\"${tw_nuget_packages}\")\n");
    auto configure = test::runProgramIn(dir.path(), *cmake, {"-P", dir.file("print.cmake")}, env);
    EXPECT_EQ(configure.exitCode, 0) << configure.err;
    EXPECT_EQ(configure.err, dir.file(c.folder) + "\n");
  }
}

}  // namespace
}  // namespace tw
