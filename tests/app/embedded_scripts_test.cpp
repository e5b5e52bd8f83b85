// The PowerShell scripts the program embeds, as the build embeds them, parsed
// by PowerShell's own parser and checked for what Windows PowerShell 5.1 (what
// users have) cannot run: tests/fixtures/powershell/check_ps51.ps1.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/scoop/scoop_planner.h"
#include "app/winget/winget_powershell.h"
#include "fixtures/fake_service.h"
#include "platform/strings.h"
#include "support/powershell.h"

namespace tw {
namespace {

using testing::TempDir;

// Runs the checker over `files` (name -> text) and returns the rules it
// reported for each name.
std::map<std::string, std::multiset<std::string>> checkPs51(const std::map<std::string, std::string>& files) {
  TempDir dir;
  std::string shim = test::placePowerShell(dir.path(), dir.file("bin"));
  if (shim.empty()) return {};
  std::vector<std::string> args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-File",
                                   TW_FIXTURES_DIR "/powershell/check_ps51.ps1"};
  EXPECT_FALSE(fs::mkdirAll(dir.file("scripts")));
  for (const auto& [name, text] : files) {
    EXPECT_FALSE(fs::writeFile(dir.file("scripts/" + name), text, 0600));
    args.push_back(dir.file("scripts/" + name));
  }
  test::ProcessRun run = test::runPowerShell(shim, dir.path(), args, {"HOME=" + dir.path(), "PATH=/usr/bin:/bin"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::map<std::string, std::multiset<std::string>> rules;
  for (const std::string& line : split(run.out, "\n")) {
    std::vector<std::string> fields = split(line, "\t");
    if (fields.size() < 2) continue;
    rules[fields[0].substr(fields[0].rfind('/') + 1)].insert(fields[1]);
  }
  return rules;
}

TEST(EmbeddedScripts, ParseAndHoldUnderWindowsPowerShell51) {
  auto found = checkPs51({{"scoop_planner.ps1", std::string(scoopPlannerScript)},
                          {"winget_catalog_lookup.ps1", std::string(wingetCatalogLookupScript)},
                          {"winget_source_refresh.ps1", std::string(wingetSourceRefreshScript)}});
  for (const auto& [file, rules] : found)
    for (const std::string& rule : rules) ADD_FAILURE() << file << ": " << rule;
}

TEST(EmbeddedScripts, TheCheckCatchesEachRuleOnOneLine) {
  struct Case {
    const char* rule;  // "" for a line that must pass
    const char* line;
  };
  const std::vector<Case> cases = {
      {"parse", "if ($a { }"},
      {"ternary", "$x = $a ? 1 : 2"},
      {"null-coalescing", "$x = $a ?? 'b'"},
      {"null-coalescing-assignment", "$x ?""?= 'b'"},
      {"null-conditional-member", "${a}?.Length"},
      {"null-conditional-index", "${a}?[0]"},
      {"pipeline-chain", "git status && git log"},
      {"pipeline-chain", "git status || exit 1"},
      {"background-operator", "Start-Sleep 1 &"},
      {"clean-block", "function f { process { } clean { } }"},
      {"escape-sequence", "\"`e[0m\""},
      {"escape-sequence", "\"`u{2713}\""},
      {"parameter", "1..3 | ForEach-Object -Parallel { $_ }"},
      {"parameter", "1..3 | % -Par { $_ }"},
      {"parameter", "'{}' | ConvertFrom-Json -AsHashtable"},
      {"parameter", "'{}' | ConvertFrom-Json -Depth 5"},
      {"parameter", "Join-Path a b -AdditionalChildPath c"},
      {"parameter", "Get-Content -AsByteStream x"},
      {"parameter", "Invoke-WebRequest https://example.test -SkipCertificateCheck"},
      {"command", "Test-Json -Json '{}'"},
      {"dotnet-member", "[Convert]::ToHexString($b)"},
      {"dotnet-member", "[System.IO.Path]::GetRelativePath('a', 'b')"},
      {"dotnet-type", "[System.Text.Json.JsonDocument]::Parse('{}')"},
      {"csharp5", "Add-Type -TypeDefinition 'public class C { public int P => 1; }'"},
      {"csharp5", "Add-Type 'public class C { public string S() { return $\"{1}\"; } }'"},
      {"", "$x = if ($a) { 1 } else { 2 }"},
      {"", "1..3 | ForEach-Object -Process { $_ }"},
      {"", "'{}' | ConvertFrom-Json"},
      {"", "\"``e\""},
      {"", "[System.IO.Path]::Combine('a', 'b', 'c')"},
      {"", "Add-Type -TypeDefinition 'public class C { public int P { get { return 1; } } }'"},
  };
  std::map<std::string, std::string> files;
  for (size_t i = 0; i < cases.size(); ++i) files["case" + std::to_string(i) + ".ps1"] = std::string(cases[i].line) + "\n";
  auto found = checkPs51(files);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& rules = found["case" + std::to_string(i) + ".ps1"];
    if (*cases[i].rule == '\0') {
      EXPECT_TRUE(rules.empty()) << cases[i].line << " was reported as " << *rules.begin();
    } else {
      EXPECT_EQ(rules.count(cases[i].rule), rules.size()) << cases[i].line;
      EXPECT_GE(rules.count(cases[i].rule), 1u) << cases[i].line;
    }
  }
}

}  // namespace
}  // namespace tw
