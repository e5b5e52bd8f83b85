/*
 * Checks the Scoop contract helpers one by one: failure text, the hex, identity and bucket-name
 * patterns, Windows path validation and containment, HTTPS payload URL rules, and the atomic
 * writer for new files.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <re2/re2.h>

#include "app/scoop/scoop_contract.h"
#include "fixtures/fake_service.h"

namespace tw {
namespace {

TEST(ScoopContract, ErrorTextAndHowTheFrameSeesIt) {
  // The text is the code, a colon, then the message with %q quoting its argument in double quotes.
  // No code or exit code is exposed to findErrorCode or findExitCode, and a lone % with no
  // arguments stays literal.
  Error err = scoopContractFailure("SCOOP_INTEGRITY_UNSUPPORTED", "payload hash algorithm %q is unsupported", "SHA256");
  EXPECT_EQ(err.text(), "SCOOP_INTEGRITY_UNSUPPORTED: payload hash algorithm \"SHA256\" is unsupported");
  EXPECT_FALSE(findErrorCode(err));
  EXPECT_FALSE(findExitCode(err));
  EXPECT_EQ(scoopContractFailure("SCOOP_CONTRACT_INVALID", "100% literal").text(),
            "SCOOP_CONTRACT_INVALID: 100% literal");
}

TEST(ScoopContract, Patterns) {
  // Only lowercase hex of the exact length matches; the trailing newline case fails, so matching
  // covers the whole string.
  EXPECT_TRUE(fullMatch(scoopSHA256Pattern(), std::string(64, 'a')));
  EXPECT_FALSE(fullMatch(scoopSHA256Pattern(), std::string(64, 'A')));
  EXPECT_FALSE(fullMatch(scoopSHA256Pattern(), std::string(64, 'a') + "\n"));
  EXPECT_TRUE(fullMatch(scoopSHA512Pattern(), std::string(128, '0')));
  EXPECT_TRUE(fullMatch(scoopCommitPattern(), std::string(40, 'f')));
  EXPECT_FALSE(fullMatch(scoopCommitPattern(), std::string(41, 'f')));
  EXPECT_TRUE(fullMatch(scoopIdentityPattern(), "main/7zip"));
  EXPECT_FALSE(fullMatch(scoopIdentityPattern(), "main/.hidden"));
  EXPECT_FALSE(fullMatch(scoopIdentityPattern(), "a/b/c"));
  EXPECT_TRUE(fullMatch(scoopBucketNamePattern(), "extras"));
  EXPECT_FALSE(fullMatch(scoopBucketNamePattern(), "-extras"));
}

TEST(ScoopContract, WindowsPathRules) {
  struct Case {
    const char* path;
    bool valid;
  } cases[] = {
      {"C:\\a", true},        {"c:\\a\\b/c", true},  {"C:\\", false},      {"C:\\a\\", false},
      {"C:\\a\\\\b", false},  {"C:\\a\\.\\b", false}, {"C:\\..", false},   {"\\\\srv\\share", false},
      {"C:a\\b", false},      {"1:\\a", false},      {"C:/a/b", false},
  };
  // Later separators may be either slash, but the one after the drive must be a backslash. Empty,
  // dot or dot-dot segments, trailing separators, UNC and drive-relative forms fail.
  for (const Case& c : cases) EXPECT_EQ(validWindowsAbsolutePath(c.path), c.valid) << c.path;
  // Length 6 keeps the embedded NUL inside the string.
  EXPECT_FALSE(validWindowsAbsolutePath(std::string("C:\\a\0b", 6)));

  // The comparison ignores case, non-ASCII letters included, and counts only paths strictly below
  // whole segments: the root itself is not within it, and cache2 is not within cache.
  EXPECT_TRUE(windowsPathWithin("C:\\SCOOP\\Cache", "c:\\scoop\\cache\\x.zip"));
  EXPECT_FALSE(windowsPathWithin("C:\\scoop\\cache", "C:\\scoop\\cache"));
  EXPECT_FALSE(windowsPathWithin("C:\\scoop\\cache", "C:\\scoop\\cache2\\x"));
  EXPECT_TRUE(windowsPathWithin("C:\\Ä", "C:\\ä\\x"));
}

TEST(ScoopContract, PublicHTTPSURL) {
  struct Case {
    const char* url;
    bool valid;
  } cases[] = {
      {"https://example.com/a.zip", true},
      {"HTTPS://example.com/a.zip", true},
      {"https://127.0.0.1:8443/a?x=1", true},
      {"https://example.com/a#/dl.7z", true},
      {"http://example.com/a.zip", false},
      {"https://user@example.com/a", false},
      {"https:///a", false},
      {"https://example.com/a#dl.7z", false},
      {"https://example.com/a#/", false},
      {"https://example.com/a#/..", false},
      {"https://example.com/a#/c:d", false},
      {"https://example.com/a#/x/y", false},
  };
  // A fragment passes only as #/ plus one plain file name, with no colon, slash or dot-dot.
  for (const Case& c : cases) EXPECT_EQ(validScoopHTTPSURL(c.url), c.valid) << c.url;
}

TEST(ScoopContract, NewFileWriter) {
  testing::TempDir dir;
  const std::string path = dir.file("receipt.json");
  // An empty Error means success, and the new file gets mode 0600.
  ASSERT_FALSE(writeNewFileAtomic(path, "{}\n"));
  EXPECT_EQ(testing::detail::readFile(path), "{}\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Error err = writeNewFileAtomic(path, "other");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "destination appeared during atomic write");
  EXPECT_EQ(testing::detail::readFile(path), "{}\n");
  size_t entries = 0;
  // Exactly one entry means the refused second write left no temporary file beside the
  // destination.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";

  EXPECT_TRUE(writeNewFileAtomic(dir.file("missing/receipt.json"), "x"));

  // A receipt name as long as a name may be is written too.
  const std::string longName = dir.file(std::string(250, 'r') + ".json");
  // 250 characters plus .json make 255; success with two entries shows that the writer's temporary
  // name still fits.
  ASSERT_FALSE(writeNewFileAtomic(longName, "{}\n"));
  EXPECT_EQ(testing::detail::readFile(longName), "{}\n");
  entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u) << "a temporary file was left behind";
}

}  // namespace
}  // namespace tw
