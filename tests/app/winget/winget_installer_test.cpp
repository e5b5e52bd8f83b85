// The hand-off of verified installer bytes to WinGet's temporary download
// path, and the verified fetch of a selected installer through a stand-in
// download engine.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>

#include "app/winget/winget_download.h"
#include "app/winget/winget_installer.h"
#include "fixtures/fake_service.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "platform/strings.h"
#include "support/read_file.h"
#include "support/scoped.h"

namespace tw {
namespace {

using testing::ScopedValue;
using testing::TempDir;

const std::string kBytes = "MZ verified installer bytes";

// A failed read becomes nullopt, so an absent file (nullopt) and an empty file ("") compare
// differently against the cases' `after` and `before`.
std::optional<std::string> contents(const std::string& path) {
  Expected<std::string> text = test::readFile(path);
  if (!text) return std::nullopt;
  return *text;
}

// The expected digest is always that of kBytes; "good" holds kBytes, "other" holds kBytes plus
// "!", and "missing" is never created.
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
  // Destination layout below the root: WinGet/<ID>.<Version>/<SHA256>, the same shape as the
  // prefetch fixture's cache path.
  const std::string cache = "WinGet/Acme.Tool.1.0/" + expected;
  auto nothing = [](const std::string&, const std::string&) {};
  // The returned setup captures `bytes` by value so it still has them when the case runs later.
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
    // "../outside" here makes the destination leave the root lexically, which the copy must
    // refuse.
    const std::string destination = root + "/" + c.destination;
    c.setup(root, destination);

    Error err = wingetCopyOwned(Context::background(), root, dir.file(c.source), destination, expected);
    // Errors are compared by prefix, so "open" matches the full "open <path>: ..." text from the
    // missing source.
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.text().substr(0, c.error.size()), c.error);
    }
    // Checked for failures too: a refusal must leave foreign bytes in place and must not leave a
    // partial file where none was.
    EXPECT_EQ(contents(destination), c.after);
    struct stat st;
    // Only a copy actually made from "good" is checked for mode; the placed file is owner read and
    // write, 0600, whatever mode the source had.
    if (c.error.empty() && c.source == "good") {
      ASSERT_EQ(::lstat(destination.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

// A cancelled command: the hash of bytes already there and the copy both end
// with the context's own error, never a verdict on the bytes; the partial
// copy goes and bytes that were there stay.
TEST(WingetCopyOwned, ACancelledContextEndsTheHashAndTheCopy) {
  const std::string expected = sha256Hex(kBytes);
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the destination's bytes first; none: absent
  };
  const Case cases[] = {
      {"the copy", std::nullopt},
      {"the hash of expected bytes", kBytes},
      {"the hash of other bytes", std::string("foreign")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = dir.file("root");
    const std::string destination = root + "/WinGet/" + expected;
    ASSERT_FALSE(fs::mkdirAll(fs::dirName(destination)));
    // 3 << 16 is 196608 bytes of 'x', whose digest is not `expected`; without cancellation the
    // copy would end with a hash verdict, so a contextCanceled() result shows the context is
    // checked first.
    ASSERT_FALSE(fs::writeFile(dir.file("good"), std::string(3 << 16, 'x')));
    if (c.before) {
      ASSERT_FALSE(fs::writeFile(destination, *c.before));
    }

    Error err = wingetCopyOwned(ctx, root, dir.file("good"), destination, expected);
    // Compared with EXPECT_EQ rather than by prefix: the context's error comes back unwrapped for
    // the copy and for both hashes.
    EXPECT_EQ(err, contextCanceled()) << err.text();
    // An absent destination stays absent and existing bytes, matching or not, stay unchanged.
    EXPECT_EQ(contents(destination), c.before);
  }
}

// Only the four fields the prefetch checks are set; the others keep their defaults, and the empty
// url shows up as "url":"" in the saved stdout.
downloadcmd::Result engineResult(const std::string& status, const std::string& mode, const std::string& selected,
                                 const std::string& strategy) {
  downloadcmd::Result result;
  result.status = status;
  result.mode = mode;
  result.selected = selected;
  result.strategy = strategy;
  return result;
}

// What the stand-in engine does with one download.
struct Engine {
  // The default outcome succeeds in auto mode over a route beginning "admin_proxy", which the
  // route label accepts.
  downloadcmd::Result result = engineResult("ok", "auto", "admin_proxy:probe", "race");
  // `bytes` lands at the engine's output path, the stage file; `alsoAtCache` fakes another writer
  // filling WinGet's path while the download runs, after the prefetch has already checked it.
  std::optional<std::string> bytes = kBytes;  // written to the output path; none: left as it is
  std::string stderrText = "progress\n";
  std::optional<std::string> alsoAtCache = std::nullopt;  // written to WinGet's path during the download
};

class WingetPrefetch : public ::testing::Test {
 protected:
  // The cache path is root_/WinGet/Acme.Tool.1.0/<SHA256>, inside the workspace, and the URL
  // carries a query that must reach the engine unchanged.
  void SetUp() override {
    root_ = dir_.file("root");
    ASSERT_FALSE(fs::mkdirAll(root_));
    selection_.ID = "Acme.Tool";
    selection_.Version = "1.0";
    selection_.SHA256 = sha256Hex(kBytes);
    selection_.InstallerType = "exe";
    selection_.url = "https://dl.example.com/tool.exe?x=1";
    selection_.cache = root_ + "/WinGet/Acme.Tool.1.0/" + selection_.SHA256;
  }

  // The ScopedValue swaps the engine hook only for this call and restores it on return, which is
  // why the lambda may capture `engine` and `this` by reference. calls_ keeps every Options the
  // prefetch passed in.
  Error prefetch(const Engine& engine) {
    ScopedValue<wingetDownloadEngine> hook(runWingetDownloadEngine, [&](const Context&, downloadcmd::Options opts, Writer& progress) {
      calls_.push_back(opts);
      if (engine.bytes) {
        EXPECT_FALSE(fs::writeFile(opts.outputPath, *engine.bytes));
      }
      if (engine.alsoAtCache) {
        EXPECT_FALSE(fs::mkdirAll(fs::dirName(selection_.cache)));
        EXPECT_FALSE(fs::writeFile(selection_.cache, *engine.alsoAtCache));
      }
      (void)progress.write(engine.stderrText);
      return engine.result;
    });
    return prefetchWingetInstaller(Context::background(), root_, selection_);
  }

  void cacheHolds(const std::string& bytes) {
    ASSERT_FALSE(fs::mkdirAll(fs::dirName(selection_.cache)));
    ASSERT_FALSE(fs::writeFile(selection_.cache, bytes));
  }

  // The workspace entries that the prefetch staged: "original-*".
  std::vector<std::string> staged() const {
    std::vector<std::string> names;
    auto entries = fs::readDir(root_);
    if (entries) {
      for (const auto& e : *entries) {
        if (hasPrefix(e.name, "original-")) names.push_back(e.name);
      }
    }
    return names;
  }

  TempDir dir_;
  std::string root_;
  wingetInstallerSelection selection_;
  std::vector<downloadcmd::Options> calls_;
};

// One engine call with the command's fixed words: no service start, auto mode, 300 s timeout and a
// size cap of 8 << 30 bytes, 8 GiB. The stage file sits directly in the workspace.
TEST_F(WingetPrefetch, VerifiedCopyRecordAndHandOff) {
  Error err = prefetch(Engine{});
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(calls_.size(), 1u);
  const downloadcmd::Options& opts = calls_[0];
  EXPECT_FALSE(opts.allowStart);
  EXPECT_EQ(opts.mode, "auto");
  EXPECT_EQ(opts.timeout, std::chrono::seconds(300));
  EXPECT_EQ(opts.maxBytes, std::uint64_t(8) << 30);
  EXPECT_EQ(opts.url, selection_.url);
  EXPECT_EQ(fs::dirName(opts.outputPath), root_);
  EXPECT_TRUE(hasPrefix(fs::baseName(opts.outputPath), "original-"));

  // The verified artifact is the stage path plus ".verified", and it is the only "original-" entry
  // left afterwards.
  EXPECT_EQ(selection_.artifact, opts.outputPath + ".verified");
  EXPECT_EQ(contents(selection_.artifact), kBytes);
  EXPECT_EQ(staged(), std::vector<std::string>{fs::baseName(selection_.artifact)});
  EXPECT_EQ(contents(selection_.cache), kBytes);
  ASSERT_TRUE(selection_.Download);
  // The download record's fields come out in alphabetical order; its route label follows from
  // "admin_proxy:probe", and bytes is the length of kBytes.
  EXPECT_EQ(json::encode(wingetInstallerSelectionJSON(selection_)),
            R"({"id":"Acme.Tool","version":"1.0","sha256":")" + selection_.SHA256 +
                R"(","installer_type":"exe","download":{"acceleration_validation":"tarnwick-route-selected","bytes":)" +
                std::to_string(kBytes.size()) + R"(,"mode":"auto","selected":"admin_proxy:probe","sha256":")" +
                selection_.SHA256 + R"(","strategy":"race"}})");
  // The engine's result is saved as JSON with a line feed, under auto-<SHA256>.stdout.
  EXPECT_EQ(contents(root_ + "/auto-" + selection_.SHA256 + ".stdout"),
            R"({"status":"ok","url":"","mode":"auto","strategy":"race","selected":"admin_proxy:probe"})" "\n");
  EXPECT_EQ(contents(root_ + "/auto-" + selection_.SHA256 + ".stderr"), "progress\n");
}

// Matching bytes already at the cache keep their inode, so the file is not replaced, yet the
// engine still runs once and the artifact is still made.
TEST_F(WingetPrefetch, ExpectedBytesAtTheCacheStayAndAreStillFetched) {
  cacheHolds(kBytes);
  struct stat before, after;
  ASSERT_EQ(::lstat(selection_.cache.c_str(), &before), 0);
  Error err = prefetch(Engine{});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(calls_.size(), 1u);
  ASSERT_EQ(::lstat(selection_.cache.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(contents(selection_.artifact), kBytes);
  EXPECT_TRUE(selection_.Download);
}

// A zero-length file at the cache path counts as not yet filled and is overwritten with the
// verified bytes.
TEST_F(WingetPrefetch, AnEmptyCacheFileIsReplaced) {
  cacheHolds("");
  Error err = prefetch(Engine{});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(contents(selection_.cache), kBytes);
}

// The cache is checked before the engine runs: calls_ stays empty and the message differs from the
// hand-off's refusal of different bytes.
TEST_F(WingetPrefetch, ForeignCacheBytesStopBeforeAnyDownload) {
  cacheHolds("foreign");
  Error err = prefetch(Engine{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "preserve foreign or corrupt native cache bytes");
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(contents(selection_.cache), "foreign");
}

// Non-"ok" statuses report "could not route"; an "ok" without auto mode has no valid receipt;
// "Origin" fails the case-sensitive route label; then a missing file and wrong bytes.
TEST_F(WingetPrefetch, EngineRefusalsRemoveTheStageFile) {
  struct Case {
    const char* name;
    Engine engine;
    std::string error;
  };
  const std::string noReceipt = "automatic downloader returned no valid successful receipt";
  const std::string notRouted = "automatic downloader could not route the selected original";
  const Case cases[] = {
      {"failed status", Engine{.result = engineResult("failed", "auto", "origin", "")}, notRouted},
      {"service not ready", Engine{.result = engineResult("service_not_ready", "auto", "", "")}, notRouted},
      {"race mode", Engine{.result = engineResult("ok", "race", "origin", "race")}, noReceipt},
      {"no mode", Engine{.result = engineResult("ok", "", "origin", "race")}, noReceipt},
      {"unknown route", Engine{.result = engineResult("ok", "auto", "Origin", "x")},
       "automatic downloader returned an unknown selected route"},
      {"nothing written", Engine{.bytes = std::nullopt}, "automatic downloader produced no regular original"},
      {"other bytes", Engine{.bytes = kBytes + "!"}, "automatic download failed the native manifest SHA256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // selection_ is shared across the loop, so Download is cleared to prove each failing case
    // leaves it unset. calls_ keeps growing here and is not checked.
    selection_.Download.reset();
    Error err = prefetch(c.engine);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(staged(), std::vector<std::string>{});
    EXPECT_FALSE(selection_.Download);
    // A failed prefetch never creates the cache file.
    EXPECT_FALSE(fs::exists(selection_.cache));
    // The engine's output stays for diagnosis.
    EXPECT_EQ(contents(root_ + "/auto-" + selection_.SHA256 + ".stdout"), downloadcmd::encodeResult(c.engine.result));
  }
}

// The foreign bytes appear after the up-front cache check, so the refusal comes from the hand-off
// copy, and the verified artifact is kept rather than removed.
TEST_F(WingetPrefetch, AFailedHandOffKeepsTheArtifact) {
  // Something else filled WinGet's path while the download ran.
  Error err = prefetch(Engine{.alsoAtCache = std::string("foreign")});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "preserve an existing native cache object with different bytes");
  EXPECT_EQ(contents(selection_.cache), "foreign");
  EXPECT_EQ(contents(selection_.artifact), kBytes);
}

TEST_F(WingetPrefetch, ALinkedCachePathIsRefused) {
  // "WinGet" itself is a link, here to the temporary directory above the workspace; it is refused
  // before any engine call.
  ASSERT_EQ(::symlink(dir_.path().c_str(), (root_ + "/WinGet").c_str()), 0);
  Error err = prefetch(Engine{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "preserve a linked cache component");
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace tw
