/*
 * Tests the installed service.json under a Tarnwick folder. The fixture redirects
 * installedServiceConfigPath into a temp dir and forces non-OpenWrt. The tests cover the exact
 * JSON written by save, replacement without leftovers, and the Found/Err/Config contract of the
 * reader. They also check removal, the ownership and mode rules applied when the folder lies in
 * the shared temporary directory, the default location from PROGRAMDATA or TMPDIR, and
 * normalizeAddr.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "app/service/openwrt.h"
#include "app/service/service_config.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/host_path.h"
#include "support/read_file.h"
#include "support/service_test_support.h"

namespace tw {
namespace {

using testing::ScopedEnv;
using testing::ScopedValue;

class ServiceConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::makeTempDir("", "tw-cli-test-");
    ASSERT_TRUE(dir.ok());
    dir_ = std::move(*dir);
    // The Tarnwick folder is not created here, so save must create it and the reader's "missing"
    // case is a real absence.
    path_ = fs::joinPath(fs::joinPath(dir_.path(), "Tarnwick"), "service.json");
  }

  // Plants arbitrary content directly, bypassing save and its checks.
  void write(const std::string& data) {
    ASSERT_FALSE(fs::mkdirAll(fs::dirName(path_)));
    ASSERT_FALSE(fs::writeFile(path_, data));
  }

  fs::TempDir dir_;
  std::string path_;
  ScopedValue<std::function<bool()>> notRouter_{isOpenWrtPlatform, [] { return false; }};
  ScopedValue<std::function<Expected<std::string>()>> path_hook_{
      installedServiceConfigPath, [this]() -> Expected<std::string> { return path_; }};
};

TEST_F(ServiceConfigFileTest, SaveWritesTheExactDocumentAndReadsItBack) {
  // Save prefixes the bare listen port with a colon but keeps the admin value and the cache path
  // verbatim, spaces included. The backslash is JSON-escaped, indentation is two spaces and the
  // file ends with a newline.
  ASSERT_FALSE(saveInstalledServiceConfig(userConfig{"5443", "127.0.0.1:5003", " C:\\cache "}));
  auto data = test::readFile(path_);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data,
            "{\n  \"schema_version\": 1,\n  \"listen\": \":5443\",\n  \"admin\": \"127.0.0.1:5003\",\n"
            "  \"cache_path\": \" C:\\\\cache \"\n}\n");
  serviceConfigResult got = readInstalledServiceConfig();
  ASSERT_FALSE(got.Err) << got.Err.text();
  EXPECT_TRUE(got.Found);
  EXPECT_EQ(got.Config, (userConfig{":5443", "127.0.0.1:5003", " C:\\cache "}));

  // A second save replaces the file and leaves no temporary sibling behind.
  ASSERT_FALSE(saveInstalledServiceConfig(userConfig{"6443", "6003", ""}));
  // Exactly one entry in the folder after the second save shows no temporary sibling is left
  // behind.
  int entries = 0;
  DIR* d = ::opendir(fs::dirName(path_).c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") ++entries;
  }
  ::closedir(d);
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(readInstalledServiceConfig().Config.ListenPort, ":6443");
}

// Each case removes the file first, and that removal succeeds even when nothing is there. A
// present file is always Found, even when invalid. A version other than 1 (a missing version reads
// as 0) and undecodable content are errors with a zeroed Config, while unknown keys are ignored.
TEST_F(ServiceConfigFileTest, ReaderContract) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool found;
    std::string error;  // prefix of the error text, "" for none
  } cases[] = {
      {"missing", std::nullopt, false, ""},
      {"empty object", "{}", true, "不支持的服务配置版本: 0"},
      {"schema 2", R"({"schema_version":2,"listen":":5443"})", true, "不支持的服务配置版本: 2"},
      {"not JSON", "listen=5443", true, "解析服务配置失败: "},
      {"wrong type", R"({"schema_version":"1"})", true, "解析服务配置失败: "},
      {"extra key", R"({"schema_version":1,"listen":":6443","admin":":6003","cache_path":"/c","extra":true})",
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(fs::removeFile(path_));
    if (c.content) write(*c.content);
    serviceConfigResult got = readInstalledServiceConfig();
    EXPECT_EQ(got.Found, c.found);
    if (c.error.empty()) {
      EXPECT_FALSE(got.Err) << got.Err.text();
    } else {
      ASSERT_TRUE(got.Err);
      EXPECT_EQ(got.Err.text().rfind(c.error, 0), 0u) << got.Err.text();
      EXPECT_EQ(got.Config, userConfig{});
    }
  }
  // The last case's file is still on disk and reads back with its values.
  EXPECT_EQ(readInstalledServiceConfig().Config, (userConfig{":6443", ":6003", "/c"}));
}

TEST_F(ServiceConfigFileTest, UnreadableFileIsAnErrorAndRemoveToleratesAbsence) {
  // A directory at the path makes reading fail with Found false, unlike a missing file.
  ASSERT_FALSE(fs::mkdirAll(path_));  // a directory where the file should be cannot be read
  serviceConfigResult got = readInstalledServiceConfig();
  EXPECT_FALSE(got.Found);
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err.text().rfind("读取服务配置失败: ", 0), 0u) << got.Err.text();
  ASSERT_FALSE(fs::removeAll(path_));

  // No file exists here, yet removal still reports no error.
  EXPECT_FALSE(removeInstalledServiceConfig());
  write("{}");
  EXPECT_FALSE(removeInstalledServiceConfig());
  EXPECT_FALSE(fs::exists(path_));
}

// Without PROGRAMDATA the folder lies in the system temporary directory,
// which other users share: it and the file are used only when owned by root
// or the user running and writable by no one else. The installation's own
// folder and file pass, whatever the umask.
TEST_F(ServiceConfigFileTest, InTheSharedTemporaryDirectoryOnlyOurOwnFilesAreUsed) {
  // With PROGRAMDATA empty and TMPDIR set to the temp dir, path_ lies inside the temporary
  // directory, so the ownership and mode rules apply to it.
  ScopedEnv programData("PROGRAMDATA", "");
  ScopedEnv tmp("TMPDIR", dir_.path());
  const std::string folder = fs::dirName(path_);
  // Keeps the permission, setuid, setgid and sticky bits; a failed lstat yields 0, which matches
  // no expected mode.
  auto modeOf = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  // Under umasks 0, 002 and 077, the folder always ends up 0755 and the file 0644, so the modes
  // are set explicitly rather than inherited from the mask.
  for (mode_t mask : {mode_t(0), mode_t(002), mode_t(077)}) {
    SCOPED_TRACE(mask);
    ASSERT_FALSE(fs::removeAll(folder));
    // The mask is restored right after the save so the test's own later file creation uses the
    // original mask.
    const mode_t saved = ::umask(mask);
    Error saveErr = saveInstalledServiceConfig(userConfig{"6443", "6003", "/c"});
    ::umask(saved);
    ASSERT_FALSE(saveErr) << saveErr.text();
    EXPECT_EQ(modeOf(folder), 0755u);
    EXPECT_EQ(modeOf(path_), 0644u);
    serviceConfigResult got = readInstalledServiceConfig();
    EXPECT_FALSE(got.Err) << got.Err.text();
    EXPECT_TRUE(got.Found);
  }

  // The writer refuses a folder that fails the rule and leaves the file as
  // it was.
  ASSERT_FALSE(fs::removeAll(folder));
  // write creates the folder and a "{}" file; the chmod to 0777 then makes the folder fail the
  // rule before save is tried.
  write("{}");
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  Error refused = saveInstalledServiceConfig(userConfig{"6443", "6003", "/c"});
  EXPECT_EQ(refused.text(), format("拒绝写入不可信的服务配置目录: %q is writable by group or others (mode 0777)", folder) +
                               "; 请将 PROGRAMDATA 设为当前用户自己的目录后重试");
  // The refused save leaves the earlier content untouched.
  EXPECT_EQ(*test::readFile(path_), "{}");

  // Each case starts from a valid save and then breaks one rule. The chown case stays last because
  // GTEST_SKIP ends the whole test, and its expected text assumes the test runs as uid 0.
  struct Case {
    const char* name;
    std::function<std::string()> make;  // gives the path that breaks the rule
    std::string reason;
    bool needsRoot;
  } cases[] = {
      {"a folder writable by others", [&] { ::chmod(folder.c_str(), 0777); return folder; },
       "is writable by group or others (mode 0777)", false},
      {"a file writable by its group", [&] { ::chmod(path_.c_str(), 0664); return path_; },
       "is writable by group or others (mode 0664)", false},
      {"a file owned by another user", [&] { (void)!::chown(path_.c_str(), 65534, 65534); return path_; },
       "is owned by uid 65534, not by root or the current user (uid 0)", true},  // last: it may skip
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << c.name << ": giving a file to another user needs root";
    ASSERT_FALSE(fs::removeAll(folder));
    ASSERT_FALSE(saveInstalledServiceConfig(userConfig{"6443", "6003", "/c"}));
    // make returns the path it broke, which the expected message quotes with %q.
    const std::string broken = c.make();
    serviceConfigResult got = readInstalledServiceConfig();
    EXPECT_FALSE(got.Found);
    EXPECT_EQ(got.Err.text(), format("拒绝使用不可信的服务配置: %q ", broken) + c.reason +
                                  "; 请将 PROGRAMDATA 设为当前用户自己的目录后重试");
    EXPECT_EQ(got.Config, userConfig{});
    // Outside the temporary directory the same files are read; in it they
    // are judged whatever names the folder.
    {
      // Naming the same folder through PROGRAMDATA still fails as untrusted while it lies under
      // TMPDIR, and moving TMPDIR elsewhere lets the same files read cleanly. The judgement
      // therefore follows the location relative to TMPDIR.
      ScopedEnv own("PROGRAMDATA", dir_.path());
      EXPECT_TRUE(isError(readInstalledServiceConfig().Err, hostpath::errUntrusted()));
      ScopedEnv elsewhere("TMPDIR", dir_.path() + "/elsewhere");
      EXPECT_FALSE(readInstalledServiceConfig().Err);
    }
  }

}

// PROGRAMDATA is used verbatim, trailing space included; when it is empty, TMPDIR is the base.
// Both give <base>/Tarnwick/service.json and <base>/Tarnwick/bin.
TEST(ServiceConfigLocationTest, ProgramDataOrTheTemporaryDirectory) {
  {
    ScopedEnv programData("PROGRAMDATA", "/srv/data ");
    EXPECT_EQ(*defaultInstalledServiceConfigPath(), "/srv/data /Tarnwick/service.json");
    EXPECT_EQ(*defaultInstallDir(), "/srv/data /Tarnwick/bin");
  }
  ScopedEnv programData("PROGRAMDATA", "");
  ScopedEnv tmp("TMPDIR", "/var/tmp/x");
  EXPECT_EQ(*defaultInstalledServiceConfigPath(), "/var/tmp/x/Tarnwick/service.json");
  EXPECT_EQ(*defaultInstallDir(), "/var/tmp/x/Tarnwick/bin");
}

// Input is trimmed, and a bare port gains a leading colon. host:port and bracketed IPv6 pass
// unchanged, and empty stays empty.
TEST(NormalizeAddrTest, BarePortsGetAColon) {
  std::pair<std::string, std::string> cases[] = {
      {"5443", ":5443"},         {":5443", ":5443"},         {"127.0.0.1:5443", "127.0.0.1:5443"},
      {"[::1]:5443", "[::1]:5443"}, {"  8443 ", ":8443"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeAddr(in), want) << in;
}

}  // namespace
}  // namespace tw
