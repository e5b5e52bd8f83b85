// Docker's daemon configuration: reading, the written form and the
// replacement of the file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>

#include "app/service/docker_daemon.h"
#include "support/service_test_support.h"
#include "fixtures/fake_service.h"
#include "platform/strings.h"
#include "support/cli_runner.h"
#include "support/small_stack.h"

namespace tw {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Reads the whole file in binary mode; a missing file reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Permission bits including setuid, setgid and sticky, or 0 when stat fails.
unsigned modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Opens `path` for an edit and reads it.
Expected<json::Value> readConfig(const std::string& path) {
  auto file = openDockerDaemonConfig(path);
  // A failed open returns its error unchanged.
  if (!file) return file.error();
  return readDockerDaemonConfig(*file);
}

TEST(DockerDaemonConfig, MirrorAndCandidates) {
  EXPECT_EQ(dockerDaemonMirrorURL(), "https://docker.tarnwick.internal:5443");
  {
    ScopedEnv env("PROGRAMDATA", "/pd");
    // Two candidates under PROGRAMDATA, the config subdirectory first.
    EXPECT_EQ(*defaultDockerDaemonConfigCandidates(),
              (std::vector<std::string>{"/pd/docker/config/daemon.json", "/pd/docker/daemon.json"}));
  }
  // Without PROGRAMDATA there is no candidate here, and the error says
  // what to set.
  for (std::optional<std::string> unset : {std::optional<std::string>(""), std::optional<std::string>()}) {
    // An empty value and an unset variable are treated alike.
    ScopedEnv env("PROGRAMDATA", unset);
    auto none = defaultDockerDaemonConfigCandidates();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(),
              "未找到 docker daemon 配置文件: 未设置 PROGRAMDATA，请将 PROGRAMDATA 设为 docker/config/daemon.json 或 "
              "docker/daemon.json 所在的目录");
  }
}

TEST(DockerDaemonConfig, WrittenSortedWithGoNumbersAndEscapes) {
  TempDir dir;
  const std::string path = dir.file("daemon.json");
  // The input mixes unsorted keys, a duplicate key, exponent forms, an integer past 64 bits,
  // HTML-special characters, an empty object and null.
  put(path, R"({"registry-mirrors": ["https://old"], "debug": true, "b": {"z": 1, "a": [1.50, 2e0, 1e21, 1e-7]},
      "max-concurrent-downloads": 3, "big": 12345678901234567890, "neg": -0.25,
      "note": "<a & b>", "dup": 1, "dup": "last", "empty": {}, "none": null})");
  auto config = readConfig(path);
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(encodeDockerDaemonConfig(*config),
            "{\n"
            "  \"b\": {\n"
            "    \"a\": [\n"
            "      1.5,\n"
            "      2,\n"
            "      1e+21,\n"
            "      1e-7\n"
            "    ],\n"
            "    \"z\": 1\n"
            "  },\n"
            "  \"big\": 12345678901234567000,\n"
            "  \"debug\": true,\n"
            "  \"dup\": \"last\",\n"
            "  \"empty\": {},\n"
            "  \"max-concurrent-downloads\": 3,\n"
            "  \"neg\": -0.25,\n"
            "  \"none\": null,\n"
            "  \"note\": \"\\u003ca \\u0026 b\\u003e\",\n"
            "  \"registry-mirrors\": [\n"
            "    \"https://old\"\n"
            "  ]\n"
            "}\n");
}

// A configuration nested deep is read and written back, sorted and with
// its numbers as doubles, on a quarter of a Windows main thread's stack.
TEST(DockerDaemonConfig, DeeplyNestedSettingsFitASmallStack) {
  TempDir dir;
  const std::string path = dir.file("daemon.json");
  // Each of the 2000 levels holds "z" before "a". The compact form expects sorted keys and 1.0
  // written as 1.
  const size_t levels = 2000;
  std::string text, compact;
  for (size_t i = 0; i < levels; ++i) {
    text += R"({"z": 1.0, "a": )";
    compact += R"({"a":)";
  }
  text += R"({"z": 1.0})";
  compact += R"({"z":1})";
  for (size_t i = 0; i < levels; ++i) {
    text += "}";
    compact += R"(,"z":1})";
  }
  put(path, text);
  std::string written, reread;
  // Reading, encoding and reparsing all run on a 256 KiB stack, so they must handle 2000 levels
  // within it.
  ASSERT_TRUE(testing::runOnStackOf(256 << 10, [&] {
    auto config = readConfig(path);
    if (!config) {
      written = config.error().text();
      return;
    }
    written = encodeDockerDaemonConfig(*config);
    // The written text is parsed again and encoded compactly, so the whole structure can be
    // compared without a 2000-level expected string.
    auto back = json::parse(written);
    reread = back ? json::encode(*back) : back.error().text();
  }));
  const std::string start = "{\n  \"a\": {\n    \"a\": {\n      \"a\": {";
  EXPECT_EQ(written.substr(0, start.size()), start);
  EXPECT_EQ(reread, compact);
}

TEST(DockerDaemonConfig, ReadingBlankNullAndBrokenFiles) {
  TempDir dir;
  const std::string path = dir.file("daemon.json");
  // Empty text, whitespace and JSON null all read as an empty object.
  for (const char* blank : {"", " \n\t ", "null", " null\n"}) {
    put(path, blank);
    auto config = readConfig(path);
    ASSERT_TRUE(config) << blank;
    EXPECT_TRUE(config->isObject());
    EXPECT_EQ(config->size(), 0u);
  }
  struct Case {
    const char* content;
    const char* error;
  };
  // Truncated input, a second top-level value and a non-object top level each fail with the parse
  // error behind the read prefix.
  const Case cases[] = {
      {"{", "解析 docker daemon 配置失败: unexpected end of JSON input"},
      {"{} {}", "解析 docker daemon 配置失败: invalid character '{' after top-level value at offset 3"},
      {"[1]", "解析 docker daemon 配置失败: json: cannot unmarshal array into Go value of type map[string]interface {}"},
  };
  for (const auto& c : cases) {
    put(path, c.content);
    auto config = readConfig(path);
    ASSERT_FALSE(config) << c.content;
    EXPECT_EQ(config.error().text(), c.error);
  }
  auto missing = readConfig(dir.file("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "读取 docker daemon 配置失败: open " + dir.file("none.json") + ": no such file or directory");
}

TEST(DockerDaemonConfig, ReplacedWholeKeepingModeAndLinks) {
  TempDir dir;
  const std::string real = dir.file("real.json");
  const std::string link = dir.file("daemon.json");
  put(real, R"({"debug": true})");
  ::chmod(real.c_str(), 0640);
  // The link target is relative, so it resolves within the link's directory.
  ASSERT_EQ(::symlink("real.json", link.c_str()), 0);

  json::Value config = json::Value::object();
  config.set("debug", true);
  auto file = openDockerDaemonConfig(link);
  ASSERT_TRUE(file) << file.error().text();
  // Writing through the link replaces the real file: the link stays a link, and the target gets
  // the new content while keeping mode 0640.
  ASSERT_FALSE(writeDockerDaemonConfig(*file, config));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(slurp(real), "{\n  \"debug\": true\n}\n");
  EXPECT_EQ(modeOf(real), 0640u);
  // Nothing is left beside it.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.exists() ? 1 : 0;
  // Only the link and the real file remain, so no temporary file is left behind. exists() follows
  // links, so a dangling link would not count.
  EXPECT_EQ(entries, 2);

  // The file that was read is the one replaced: gone, or a link in its
  // place, since it was opened, the write fails and nothing is followed.
  const std::string other = dir.file("other.json");
  put(other, "{}");
  ::chmod(other.c_str(), 0600);
  // Once the opened file has gone, the write fails at stat instead of creating a new file.
  ASSERT_EQ(::unlink(real.c_str()), 0);
  Error gone = writeDockerDaemonConfig(*file, config);
  EXPECT_EQ(gone.text(), "获取 docker daemon 配置文件信息失败: stat " + real + ": no such file or directory");
  ASSERT_EQ(::symlink("other.json", real.c_str()), 0);
  // A link planted at the opened path is refused as not a regular file. The link's target keeps
  // both its content and its mode.
  Error swapped = writeDockerDaemonConfig(*file, config);
  EXPECT_EQ(swapped.text(), "获取 docker daemon 配置文件信息失败: " + real + ": not a regular file");
  EXPECT_EQ(slurp(other), "{}");
  EXPECT_EQ(modeOf(other), 0600u);
}

// The replacement keeps the owner and group of the file it replaces. As
// root only: no one else may give a file away.
TEST(DockerDaemonConfig, ReplacementKeepsTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  TempDir dir;
  const std::string path = dir.file("daemon.json");
  put(path, R"({"debug": true})");
  // Owner and group are moved off root, so keeping them shows in the checks below.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  auto file = openDockerDaemonConfig(path);
  ASSERT_TRUE(file) << file.error().text();
  auto config = readDockerDaemonConfig(*file);
  ASSERT_TRUE(config) << config.error().text();
  ASSERT_FALSE(writeDockerDaemonConfig(*file, *config));
  struct stat st;
  // lstat confirms the path is a regular file in its own right, not a link, with owner, group and
  // mode unchanged.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(DockerDaemonConfig, FindingAndCreatingTheFile) {
  TempDir dir;
  const std::string first = dir.path() + "/docker/config/daemon.json";
  const std::string second = dir.path() + "/docker/daemon.json";
  // The candidate list is replaced by two paths in the temporary directory, neither existing yet.
  testing::ScopedValue<std::function<Expected<std::vector<std::string>>()>> candidates(
      dockerDaemonConfigCandidates, [&] { return std::vector<std::string>{first, second}; });

  auto none = findDockerDaemonConfig();
  ASSERT_FALSE(none);
  // The not-found error carries its candidates as a typed error found through the chain; they are
  // reused below to create the file.
  auto* missing = findError<configNotFoundError>(none.error());
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(none.error().text(), "未找到 docker daemon 配置文件，请在以下常见位置创建: " + first + ", " + second);

  std::filesystem::create_directories(dir.path() + "/docker");
  put(second, "{}");
  // Only the second candidate exists, and that is the one found.
  auto found = findDockerDaemonConfig();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, second);

  // A link planted where the file is made is replaced, not written through.
  const std::string elsewhere = dir.file("elsewhere.json");
  put(elsewhere, R"({"keep": true})");
  std::filesystem::create_directories(dir.path() + "/docker/config");
  // A link at the first candidate points to a file outside.
  ASSERT_EQ(::symlink(elsewhere.c_str(), first.c_str()), 0);
  test::CapturedOutput out;
  // Creation takes the first candidate. The link is replaced by a regular file holding "{}\n" with
  // mode 0644, the link's target is unchanged, and the created path is printed.
  auto created = createDockerDaemonConfig(missing->Candidates);
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, first);
  EXPECT_FALSE(std::filesystem::is_symlink(first));
  EXPECT_EQ(slurp(first), "{}\n");
  EXPECT_EQ(modeOf(first), 0644u);
  EXPECT_EQ(slurp(elsewhere), R"({"keep": true})");
  EXPECT_EQ(out.outBuf.str(), "已创建 docker daemon 配置文件: " + first + "\n");
}

}  // namespace
}  // namespace tw
