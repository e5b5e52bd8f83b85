// The WinGet scripts reach Windows PowerShell inside its command line, after
// "-EncodedCommand" as Base64 of UTF-16 (about 2.7 characters per character
// of the script), and Windows bounds a command line at 32767 characters,
// the program's path included. The tests run the scripts on a system
// without that bound, so a script grown past it would pass them and fail on
// every user's machine.
#include <gtest/gtest.h>

#include <string>

#include "app/winget/winget_powershell.h"

namespace tw {
namespace {

TEST(WingetScriptCommandLine, EachScriptFitsAWindowsCommandLine) {
  constexpr size_t kWindowsCommandLineLimit = 32767;  // including the closing NUL
  const std::string head =
      "\"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe\" -NoLogo -NoProfile -NonInteractive "
      "-EncodedCommand ";
  for (const auto& [name, script] : {std::pair{"lookup", wingetCatalogLookupScript},
                                     std::pair{"refresh", wingetSourceRefreshScript}}) {
    EXPECT_LT(head.size() + wingetEncodedPowerShell(script).size(), kWindowsCommandLineLimit) << name;
  }
}

}  // namespace
}  // namespace tw
