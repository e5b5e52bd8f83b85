// The download engine as the WinGet workflows run it: the options that stand
// for the download command's words, and the route label.
#include "app/winget/winget_download.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "downloadcmd/cli.h"

namespace tw {
namespace {

// Every field of the options but the context and the command line's own
// JSON switch, as text.
std::string describeOptions(const downloadcmd::Options& o) {
  auto n = [](auto v) { return std::to_string(v); };
  auto d = [](downloadcmd::Duration v) { return std::to_string(v.count()) + "ns"; };
  const std::vector<std::string> fields = {
      o.url, o.outputPath, n(o.outputStdout), n(o.quiet), o.mode, o.adminURL, n(o.allowStart),
      d(o.timeout), d(o.connectTimeout), d(o.readTimeout), n(o.lowSpeedLimit), d(o.lowSpeedTime),
      n(o.probeSize), d(o.probeTimeout), n(o.autoDirectMinSpeed), n(o.retry), o.progress, o.events,
      d(o.interval),
  };
  std::string text;
  for (const std::string& field : fields) text += field + "|";
  return text;
}

TEST(WingetDownloadOptions, AreTheDownloadCommandsWords) {
  const std::string destination = "/w/root/metadata-1", source = "https://cdn.winget.microsoft.com/cache/source2.msix";
  Expected<downloadcmd::Options> words = downloadcmd::ParseOptions(
      {"--allow-start=false", "--mode=auto", "--json", "--timeout=300s", "-O", destination, source});
  ASSERT_TRUE(words) << words.error().text();
  const downloadcmd::Options typed = wingetDownloadOptions(destination, source);
  EXPECT_EQ(describeOptions(typed), describeOptions(*words));
  // The result comes back as a record instead of a printed document.
  EXPECT_TRUE(words->json);
  EXPECT_FALSE(typed.json);
}

TEST(WingetChecks, AccelerationLabel) {
  EXPECT_EQ(*wingetAccelerationValidation("origin"), "direct-selected-no-acceleration-claim");
  EXPECT_EQ(*wingetAccelerationValidation("admin_proxy"), "tarnwick-route-selected");
  EXPECT_EQ(*wingetAccelerationValidation("admin_proxy:verified-cache"), "tarnwick-route-selected");
  for (const char* unknown : {"Origin", "", "race"}) {
    auto label = wingetAccelerationValidation(unknown);
    ASSERT_FALSE(label) << unknown;
    EXPECT_EQ(label.error().text(), "automatic downloader returned an unknown selected route");
  }
}

}  // namespace
}  // namespace tw
