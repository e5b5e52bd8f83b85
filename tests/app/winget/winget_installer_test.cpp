// The hand-off of verified installer bytes to WinGet's temporary download
// path, and the verified fetch of a selected installer through a stand-in
// download hook.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "app/winget/winget_installer.h"
#include "fixtures/fake_service.h"
#include "platform/fs.h"
#include "platform/sha256.h"

namespace tw {
namespace {

using testing::TempDir;

const std::string kBytes = "MZ verified installer bytes";

std::optional<std::string> contents(const std::string& path) {
  Expected<std::string> text = fs::readFile(path);
  if (!text) return std::nullopt;
  return *text;
}

TEST(WingetCopyOwned, Cases) {
  const std::string expected = sha256Hex(kBytes);
  struct Case {
    const char* name;
    std::function<void(const std::string& root, const std::string& destination)> setup;
    std::string destination;  // relative to the root
    std::string source;       // "good", "other" or "missing"
    std::string error;
    std::optional<std::string> after;  // the destination's bytes afterwards; none: absent
  };
  const std::string cache = "WinGet/Acme.Tool.1.0/" + expected;
  auto nothing = [](const std::string&, const std::string&) {};
  auto write = [](std::string bytes) {
    return [bytes](const std::string&, const std::string& destination) {
      ASSERT_FALSE(fs::mkdirAll(fs::dirName(destination)));
      ASSERT_FALSE(fs::writeFile(destination, bytes));
    };
  };
  const Case cases[] = {
      {"new, parents missing", nothing, cache, "good", "", kBytes},
      // The source is missing: success proves nothing was written.
      {"expected bytes stay", write(kBytes), cache, "missing", "", kBytes},
      {"an empty file is replaced", write(""), cache, "good", "", kBytes},
      {"other bytes stay", write("foreign"), cache, "good",
       "preserve an existing native cache object with different bytes", "foreign"},
      {"a directory", [](const std::string&, const std::string& d) { ASSERT_FALSE(fs::mkdirAll(d)); }, cache, "good",
       "preserve a non-regular native cache object", std::nullopt},
      {"a linked parent",
       [](const std::string& root, const std::string&) {
         ASSERT_FALSE(fs::mkdirAll(root + "/elsewhere"));
         ASSERT_FALSE(fs::mkdirAll(root + "/WinGet"));
         ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), (root + "/WinGet/Acme.Tool.1.0").c_str()), 0);
       },
       cache, "good", "preserve a linked cache component", std::nullopt},
      {"a linked destination",
       [](const std::string& root, const std::string& d) {
         ASSERT_FALSE(fs::mkdirAll(fs::dirName(d)));
         ASSERT_EQ(::symlink((root + "/nowhere").c_str(), d.c_str()), 0);
       },
       cache, "good", "preserve a linked cache component", std::nullopt},
      {"outside the workspace", nothing, "../outside", "good", "native cache path escaped the command workspace",
       std::nullopt},
      {"the source cannot be opened", nothing, cache, "missing", "open", std::nullopt},
      {"the copy has other bytes", nothing, cache, "other", "native cache copy failed its original SHA256",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = dir.file("root");
    ASSERT_FALSE(fs::mkdirAll(root));
    ASSERT_FALSE(fs::writeFile(dir.file("good"), kBytes));
    ASSERT_FALSE(fs::writeFile(dir.file("other"), kBytes + "!"));
    const std::string destination = root + "/" + c.destination;
    c.setup(root, destination);

    Error err = wingetCopyOwned(root, dir.file(c.source), destination, expected);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.text().substr(0, c.error.size()), c.error);
    }
    EXPECT_EQ(contents(destination), c.after);
    struct stat st;
    if (c.error.empty() && c.source == "good") {
      ASSERT_EQ(::lstat(destination.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

}  // namespace
}  // namespace tw
