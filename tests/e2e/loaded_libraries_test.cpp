// The shared libraries a run of the built tw-cli loads: a command that sends
// no request loads nothing of libcurl's tree, one that sends a request
// loads libcurl at that point, and a libcurl that cannot be loaded is an
// error naming it, for the request alone.
#include <gtest/gtest.h>

#include <set>

#include "fixtures/fake_service.h"
#include "platform/fs.h"
#include "platform/strings.h"
#include "support/cli_runner.h"
#include "support/read_file.h"

namespace tw {
namespace {

using testing::TempDir;

// One run's world: a fake npm first on PATH that records that it ran, and
// no service anywhere (nothing answers on port 9).
class LibraryWorld {
 public:
  LibraryWorld() {
    EXPECT_FALSE(fs::mkdirAll(dir.file("bin")));
    EXPECT_FALSE(fs::mkdirAll(dir.file("home")));
    EXPECT_FALSE(fs::mkdirAll(dir.file("ld")));
    EXPECT_FALSE(fs::writeFile(dir.file("bin/npm"), "#!/bin/sh\necho ran > '" + dir.file("npm.ran") + "'\n", 0755));
  }

  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e = {"PATH=" + dir.file("bin") + ":/usr/bin:/bin", "HOME=" + dir.file("home"),
                                  "PROGRAMDATA=" + dir.path(), "TMPDIR=" + dir.path()};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  // The libraries the dynamic loader mapped for `args` (the program's and
  // its child's), by the names it looked for.
  std::set<std::string> loadedBy(const std::vector<std::string>& args, test::ProcessRun* run) {
    std::string logs = dir.file("ld/" + std::to_string(++runs_));
    EXPECT_FALSE(fs::mkdirAll(logs));
    *run = test::runCLI(args, env({"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + logs + "/ld"}));
    std::set<std::string> names;
    auto entries = fs::readDir(logs);
    for (const fs::DirEntry& entry : entries ? *entries : std::vector<fs::DirEntry>{}) {
      auto text = test::readFile(logs + "/" + entry.name);
      for (const std::string& line : split(text ? *text : "", "\n")) {
        size_t at = line.find("file=");
        if (at == std::string::npos) continue;
        std::string name = line.substr(at + 5);
        names.insert(name.substr(0, name.find(' ')));
      }
    }
    return names;
  }

  TempDir dir;

 private:
  int runs_ = 0;
};

bool holdsHTTPLibrary(const std::set<std::string>& names) {
  for (const std::string& name : names)
    for (const char* library : {"libcurl", "libssl", "libcrypto", "libidn2", "libnghttp2"})
      if (hasPrefix(name, library)) return true;
  return false;
}

TEST(LoadedLibraries, OnlyARequestLoadsLibcurl) {
  LibraryWorld w;
  struct Row {
    std::vector<std::string> args;
    bool sendsRequest;
  };
  const Row rows[] = {
      {{"version"}, false},
      {{"help", "npm"}, false},
      {{"npm", "--version"}, false},  // runs the tool natively
      {{"--explain", "npm", "install"}, false},
      {{"download", "--mode", "direct", "--progress", "none", "-O", w.dir.file("out"), "http://127.0.0.1:9/x"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(join(row.args, " "));
    test::ProcessRun run;
    std::set<std::string> names = w.loadedBy(row.args, &run);
    ASSERT_FALSE(names.empty()) << "the loader wrote no log";
    EXPECT_EQ(holdsHTTPLibrary(names), row.sendsRequest) << join(std::vector<std::string>(names.begin(), names.end()), " ");
    if (row.sendsRequest) {
      EXPECT_NE(run.exitCode, 0);
      EXPECT_TRUE(names.count("libcurl.so.4"));
    } else {
      EXPECT_EQ(run.exitCode, 0) << run.err;
    }
  }
  EXPECT_TRUE(fs::exists(w.dir.file("npm.ran")));
}

TEST(LoadedLibraries, AnUnusableLibcurlFailsTheRequestsAlone) {
  LibraryWorld w;
  ASSERT_FALSE(fs::mkdirAll(w.dir.file("lib")));
  ASSERT_FALSE(fs::writeFile(w.dir.file("lib/libcurl.so.4"), "not a library\n", 0644));
  const std::string libraryPath = "LD_LIBRARY_PATH=" + w.dir.file("lib");

  auto local = test::runCLI({"npm", "--version"}, w.env({libraryPath}));
  EXPECT_EQ(local.exitCode, 0) << local.err;
  EXPECT_TRUE(fs::exists(w.dir.file("npm.ran")));

  const std::string url = "http://127.0.0.1:9/x";
  auto download = test::runCLI({"download", "--mode", "direct", "--progress", "none", "-O", w.dir.file("out"), url},
                               w.env({libraryPath}));
  EXPECT_NE(download.exitCode, 0);
  EXPECT_NE(download.err.find("Get \"" + url + "\": cannot load libcurl: " + w.dir.file("lib/libcurl.so.4") +
                              ": file too short"),
            std::string::npos)
      << download.err;
  EXPECT_FALSE(fs::exists(w.dir.file("out")));
}

}  // namespace
}  // namespace tw
