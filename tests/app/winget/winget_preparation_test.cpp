// The options of a prepared WinGet operation and their parser.
#include "app/winget/winget_preparation.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using words = std::vector<std::string>;

// Every accepted case includes these words: an id, the --exact flag, a version and an
// architecture, which together pass the identity and architecture checks.
const words pinned = {"--id", "A.B", "--exact", "--version", "1.0", "--architecture", "x64"};

// Returns front, then middle, then back in that order. The tests use it to place the pinned words
// between an action and trailing options, or, with an empty front, to build the expected lists.
words with(std::initializer_list<std::string> front, const words& middle, std::initializer_list<std::string> back) {
  words out(front);
  out.insert(out.end(), middle.begin(), middle.end());
  out.insert(out.end(), back);
  return out;
}

// For download, id, version, architecture and destination come out of their option values. Both
// lists gain a trailing "--source winget" because the input names no source. The selection holds
// only the pinned words, while the original keeps every input word, "download" and
// "--download-directory D" included.
TEST(WingetPreparation, DownloadSelectionAndOriginal) {
  words args = with({"download"}, pinned, {"--download-directory", "D"});
  auto options = parseWingetPreparation(args);
  ASSERT_TRUE(options) << options.error().text();
  EXPECT_EQ(options->action, "download");
  EXPECT_EQ(options->id, "A.B");
  EXPECT_EQ(options->version, "1.0");
  EXPECT_EQ(options->architecture, "x64");
  EXPECT_EQ(options->destination, "D");
  EXPECT_EQ(options->selection, with({}, pinned, {"--source", "winget"}));
  EXPECT_EQ(options->original, with({}, args, {"--source", "winget"}));
}

// Because the input already names "--source winget", nothing is appended and the original equals
// the input. The selection keeps "--scope user" and "--accept-package-agreements" after the pinned
// words, drops "--log -x.log" and "--silent", and the destination is empty for install.
TEST(WingetPreparation, InstallOptionsReachOnlyTheOriginal) {
  // A user's --source stays in its place; install-only options and flags
  // stay out of the selection; a value may begin with one "-".
  words args = with({"install", "--source", "winget"}, pinned,
                    {"--log", "-x.log", "--silent", "--scope", "user", "--accept-package-agreements"});
  auto options = parseWingetPreparation(args);
  ASSERT_TRUE(options) << options.error().text();
  EXPECT_EQ(options->destination, "");
  EXPECT_EQ(options->selection,
            with({"--source", "winget"}, pinned, {"--scope", "user", "--accept-package-agreements"}));
  EXPECT_EQ(options->original, args);
}

// Each row pairs an argument list with the exact error text expected, so the rows fix both which
// input is refused and which check reports first.
TEST(WingetPreparation, Refusals) {
  const std::string unsupported =
      "unsupported WinGet preparation argument; use explicit long-form selectors and preserve native integrity policy";
  const std::string identity = "WinGet preparation requires --id ID --exact --version VERSION";
  const std::string arch = "WinGet preparation requires --architecture x64, x86 or arm64";
  const std::string missing = "missing WinGet preparation option value";
  // An id of exactly 200 characters is accepted; appending "c" makes 201 and the identity check
  // refuses it. A version likewise passes at 128 characters and fails at 129.
  const std::string id200 = "A" + std::string(199, 'b');
  struct row {
    words args;
    std::string message;  // empty: accepted
  };
  // Source and option names are compared case-sensitively ("WinGet", "--Exact"), and short or "="
  // forms are unsupported. A version may not start with "-" or ".", and an id may not contain "/".
  // A missing --architecture yields the architecture message rather than the identity one. The
  // last row shows download also accepts --silent and --log.
  const row rows[] = {
      {with({"install"}, pinned, {"--exact"}), "duplicate WinGet preparation option"},
      {{"install", "--id", "--exact"}, missing},
      {{"install", "--id", ""}, missing},
      {{"install", "--exact", "--id"}, missing},
      {with({"install"}, pinned, {"--source", "msstore"}),
       "preparation supports only the registered official winget source"},
      {with({"install"}, pinned, {"--source", "WinGet"}),
       "preparation supports only the registered official winget source"},
      {with({"install"}, pinned, {"--Exact"}), unsupported},
      {with({"install"}, pinned, {"-e"}), unsupported},
      {with({"install"}, pinned, {"--scope=user"}), unsupported},
      {with({"install"}, pinned, {"Extra"}), unsupported},
      // Per-word checks come before the identity check.
      {{"install", "--id", "A", "--id=B"}, unsupported},
      {{"install", "--id", "A", "--version", "1", "--architecture", "x64"}, identity},
      {{"install", "--id", id200, "--exact", "--version", "1", "--architecture", "x64"}, ""},
      {{"install", "--id", id200 + "c", "--exact", "--version", "1", "--architecture", "x64"}, identity},
      {{"install", "--id", "A", "--exact", "--version", std::string(128, '1'), "--architecture", "x64"}, ""},
      {{"install", "--id", "A", "--exact", "--version", std::string(129, '1'), "--architecture", "x64"}, identity},
      {{"install", "--id", "A", "--exact", "--version", "-1", "--architecture", "x64"}, identity},
      {{"install", "--id", "A", "--exact", "--version", ".1", "--architecture", "x64"}, identity},
      {{"install", "--id", "A/B", "--exact", "--version", "1", "--architecture", "x64"}, identity},
      {{"install", "--id", "A", "--exact", "--version", "1", "--architecture", "X64"}, arch},
      {{"install", "--id", "A", "--exact", "--version", "1"}, arch},
      {{"install", "--id", "A", "--exact", "--version", "1", "--architecture", "arm64"}, ""},
      {with({"download"}, pinned, {}), "prepared download requires an explicit --download-directory"},
      {with({"install"}, pinned, {"--download-directory", "D"}),
       "--download-directory is only supported for prepared download"},
      {with({"download"}, pinned, {"--download-directory", "D", "--silent", "--log", "l"}), ""},
  };
  for (const row& r : rows) {
    // Prints the row's words with any failure so the failing row can be told apart.
    SCOPED_TRACE(::testing::PrintToString(r.args));
    auto options = parseWingetPreparation(r.args);
    if (r.message.empty()) {
      EXPECT_TRUE(options) << options.error().text();
    } else {
      // ASSERT rather than EXPECT, because error() may only be read from a failed result.
      ASSERT_FALSE(options);
      EXPECT_EQ(options.error().text(), r.message);
    }
  }
}

}  // namespace
}  // namespace tw
