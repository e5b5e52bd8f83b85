// The check of the registered WinGet source.
#include "app/winget/winget_official_source.h"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

// Each row names one change to the exported record. Rows that still pass show what is tolerated: a
// leading byte-order mark, a trailing CRLF, extra trailing slashes, member names in any case, and
// other trust levels listed beside "Trusted". Rows that fail show what must match exactly: the
// case of the name and identifier, the type, host and path, trust level given as an array, and a
// single object with nothing after it.
TEST(WingetChecks, SourceExportTrust) {
  const std::string official =
      R"({"Name":"winget","Type":"Microsoft.PreIndexed.Package","Arg":"https://cdn.winget.microsoft.com/cache",)"
      R"("Data":"Microsoft.Winget.Source_8wekyb3d8bbwe","Identifier":"Microsoft.Winget.Source_8wekyb3d8bbwe",)"
      R"("TrustLevel":["Trusted"],"Explicit":false})";
  // Replaces only the first occurrence. If from were absent, find would return npos and replace
  // would throw std::out_of_range, so each from must appear in official.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = official;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct row {
    std::string name, data;
    bool trusted;
  };
  const row rows[] = {
      {"official", official, true},
      {"byte-order mark", "\xEF\xBB\xBF" + official + "\r\n", true},
      {"two trailing slashes", replaced("/cache\"", "/cache//\""), true},
      {"member names in another case", replaced("\"TrustLevel\"", "\"trustlevel\""), true},
      {"another level first", replaced("[\"Trusted\"]", "[\"None\",\"Trusted\"]"), true},
      {"identifier differs", replaced("\"Identifier\":\"Microsoft", "\"Identifier\":\"microsoft"), false},
      {"name in another case", replaced("\"Name\":\"winget\"", "\"Name\":\"WinGet\""), false},
      {"not trusted", replaced("[\"Trusted\"]", "[\"None\"]"), false},
      {"another address", replaced("cdn.winget.microsoft.com", "cdn.example.com"), false},
      {"address without the path", replaced("/cache\"", "\""), false},
      {"another type", replaced("PreIndexed", "Rest"), false},
      {"trailing data", official + "{}", false},
      {"trust level as text", replaced("[\"Trusted\"]", "\"Trusted\""), false},
      {"a list", "[" + official + "]", false},
      {"empty", "", false},
  };
  // The row name is streamed into the failure message, so a mismatch reports its case.
  for (const row& r : rows) EXPECT_EQ(wingetSourceTrusted(r.data), r.trusted) << r.name;
  EXPECT_EQ(wingetOfficialSourceURL(), "https://cdn.winget.microsoft.com/cache");
}

}  // namespace
}  // namespace tw
