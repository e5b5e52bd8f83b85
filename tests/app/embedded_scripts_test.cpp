// The PowerShell scripts the program embeds, as the build embeds them, parsed
// by PowerShell's own parser and checked for what Windows PowerShell 5.1 (what
// users have) cannot run, or runs differently, against the .NET Framework 4.8
// reference assemblies: tests/fixtures/powershell/check_ps51.ps1.
#include <gtest/gtest.h>

#include <map>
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

// One line of the checker's report.
struct Finding {
  // Name of the rule the checker reported, compared as-is against a case's expected rule such as
  // "ternary" or "csharp5".
  std::string rule;
  // The script's own line number, kept as text and compared as text, e.g. "5".
  std::string line;
  std::string text;
};

// Runs the checker over `files` (name -> text) and returns what it reported
// for each name.
std::map<std::string, std::vector<Finding>> checkPs51(const std::map<std::string, std::string>& files) {
  // Set when the build is configured; an empty value means the reference assemblies were never
  // found, so the run stops here with a recorded failure and an empty map, which callers detect
  // through HasFailure.
  const std::string references = TW_NETFX_REFERENCE_DIR;
  if (references.empty()) {
    ADD_FAILURE() << "The .NET Framework 4.8 reference assemblies are not installed: run tools/install-deps.sh, then "
                     "configure again";
    return {};
  }
  // Everything the run needs sits under one temporary directory: the PowerShell shim under bin and
  // the scripts under scripts.
  TempDir dir;
  std::string shim = test::placePowerShell(dir.path(), dir.file("bin"));
  // An empty path means no PowerShell could be placed; the caller then gets an empty map.
  if (shim.empty()) return {};
  // The flags keep PowerShell from loading a profile or waiting for input; -File runs the checker,
  // and the script paths appended below follow as its trailing arguments.
  std::vector<std::string> args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-File",
                                   TW_FIXTURES_DIR "/powershell/check_ps51.ps1", "-ReferenceDirectory", references};
  // These file helpers return an Error that is false on success, hence EXPECT_FALSE.
  EXPECT_FALSE(fs::mkdirAll(dir.file("scripts")));
  for (const auto& [name, text] : files) {
    // Files go out in the map's key order, so "case10.ps1" comes before "case2.ps1"; results are
    // looked up by name later, so that order never matters.
    EXPECT_FALSE(fs::writeFile(dir.file("scripts/" + name), text, 0600));
    args.push_back(dir.file("scripts/" + name));
  }
  // HOME points into the temporary directory and PATH is fixed, so the checker does not depend on
  // the caller's home directory or search path.
  test::ProcessRun run = test::runPowerShell(shim, dir.path(), args, {"HOME=" + dir.path(), "PATH=/usr/bin:/bin"});
  // A zero exit is expected even when findings exist, since findings arrive on standard output;
  // stderr is shown only if the exit code differs.
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::map<std::string, std::vector<Finding>> found;
  // Each report line is tab-separated as path, rule, line, text; lines with fewer than four
  // fields, such as the empty piece after the final line feed, are skipped.
  for (const std::string& line : split(run.out, "\n")) {
    std::vector<std::string> fields = split(line, "\t");
    if (fields.size() < 4) continue;
    // Keys on the name after the last slash, e.g. ".../scripts/case3.ps1" becomes "case3.ps1",
    // matching the caller's keys; with no slash, rfind gives npos, npos + 1 wraps to 0, and the
    // whole field is kept.
    found[fields[0].substr(fields[0].rfind('/') + 1)].push_back({fields[1], fields[2], fields[3]});
  }
  return found;
}

// Runs the checker over the script of each case (one file each, a line
// feed added) and returns the findings of each, in order.
template <typename Case>
std::vector<std::vector<Finding>> checkEach(const std::vector<Case>& cases) {
  // Case i becomes "case<i>.ps1"; the added line feed makes each script end with a newline.
  std::map<std::string, std::string> files;
  for (size_t i = 0; i < cases.size(); ++i) files["case" + std::to_string(i) + ".ps1"] = std::string(cases[i].script) + "\n";
  auto found = checkPs51(files);
  std::vector<std::vector<Finding>> each;
  // operator[] yields an empty vector for a case the checker reported nothing for, so every index
  // gets an entry and a passing case reads as empty.
  for (size_t i = 0; i < cases.size(); ++i) each.push_back(found["case" + std::to_string(i) + ".ps1"]);
  return each;
}

// The findings as "RULE at LINE: TEXT", for a failure message.
std::string describe(const std::vector<Finding>& findings) {
  std::string text;
  for (const Finding& f : findings) text += "\n  " + f.rule + " at line " + f.line + ": " + f.text;
  return text;
}

// Every file present in the result map has at least one finding, so each one becomes a failure; an
// empty map is a pass.
TEST(EmbeddedScripts, ParseAndHoldUnderWindowsPowerShell51) {
  auto found = checkPs51({{"scoop_planner.ps1", std::string(scoopPlannerScript)},
                          {"winget_catalog_lookup.ps1", std::string(wingetCatalogLookupScript)},
                          {"winget_source_refresh.ps1", std::string(wingetSourceRefreshScript)}});
  for (const auto& [file, findings] : found) ADD_FAILURE() << file << ":" << describe(findings);
}

// Each rule on the smallest script that breaks it (a line, or a few where
// the rule needs them), and lines close to them that must pass.
TEST(EmbeddedScripts, TheCheckCatchesEachRuleOnOneLine) {
  // A case with a rule must be flagged only under that rule; a case with "" must not be flagged at
  // all.
  struct Case {
    const char* rule;  // "" for a script that must pass
    const char* script;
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
      {"leading-pipe", "Get-ChildItem\n| Select-Object -First 1"},
      {"leading-pipe", "Get-ChildItem # all of them\n# the first\n  | Select-Object -First 1"},
      {"number-literal", "$x = 0b101"},
      {"number-literal", "$x = 1u"},
      {"number-literal", "$x = 1ul"},
      {"number-literal", "$x = 1uy"},
      {"number-literal", "$x = 1us"},
      {"number-literal", "$x = 1y"},
      {"number-literal", "$x = 1s"},
      {"number-literal", "$x = 1n"},
      {"number-literal", "$x = 0xFFuy"},
      {"non-ascii", "Write-Host 'caf\xc3\xa9'"},
      {"non-ascii", "# \xe2\x9c\x93 done"},
      {"parameter", "1..3 | ForEach-Object -Parallel { $_ }"},
      {"parameter", "1..3 | % -Par { $_ }"},
      {"parameter", "'{}' | ConvertFrom-Json -AsHashtable"},
      {"parameter", "'{}' | Microsoft.PowerShell.Utility\\ConvertFrom-Json -AsHashtable"},
      {"parameter", "'{}' | ConvertFrom-Json -Depth 5"},
      {"parameter", "Join-Path a b -AdditionalChildPath c"},
      {"parameter", "Get-Content -AsByteStream x"},
      {"parameter", "Invoke-WebRequest https://example.test -SkipCertificateCheck"},
      {"command", "Test-Json -Json '{}'"},
      {"command", "Microsoft.PowerShell.Utility\\Join-String -InputObject a"},
      {"encoding-default", "Get-Content x"},
      {"encoding-default", "gc -Raw x"},
      {"encoding-default", "Microsoft.PowerShell.Management\\Set-Content x 'y'"},
      {"encoding-default", "ac x 'y'"},
      {"encoding-default", "'x' | Out-File y"},
      {"redirection", "'x' > out.txt"},
      {"redirection", "git x 2>> err.txt"},
      {"console-encoding", "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8"},
      {"console-encoding", "[System.Console]::InputEncoding = New-Object System.Text.UTF8Encoding($false)"},
      {"console-encoding", "[SYSTEM.CONSOLE]::outputencoding = $e"},
      {"dotnet-namespace", "using namespace System.Text.Json"},
      {"dotnet-assembly", "Add-Type -AssemblyName System.Text.Json"},
      {"dotnet-type", "[System.Text.Json.JsonDocument]::Parse('{}')"},
      {"dotnet-type", "$t = [type]'System.Text.Json.JsonDocument'"},
      {"dotnet-type", "$d = [System.Collections.Generic.Dictionary[string, System.Collections.Generic.List[System.Half]]]::new()"},
      {"dotnet-type", "[System.Range[]]$r = @()"},
      {"dotnet-type", "$v = [semver]'1.0.0'"},
      {"dotnet-type", "$n = [uint]1"},
      {"dotnet-type", "$o = New-Object System.Text.Json.JsonSerializerOptions"},
      {"dotnet-type", "$l = New-Object -TypeName 'System.Collections.Generic.List[System.Half]'"},
      {"dotnet-member", "[Convert]::ToHexString($b)"},
      {"dotnet-member", "[System.IO.Path]::GetRelativePath('a', 'b')"},
      {"dotnet-member", "using namespace System.IO\n[Path]::GetRelativePath('a', 'b')"},
      {"dotnet-member", "[IO.Path]::GetFullPath('a', 'C:\\')"},
      {"dotnet-member", "[Math]::Round(1.5, 1, 'x', 'y')"},
      {"dotnet-member", "$id = [Environment]::ProcessId"},
      {"dotnet-member", "$e = [System.Text.Encoding]::Latin1"},
      {"dotnet-member", "$e = New-Object System.Text.UTF8Encoding($false, $true, 1)"},
      {"csharp5", "Add-Type -TypeDefinition 'public class C { public int P => 1; }'"},
      {"csharp5", "Add-Type 'public class C { public string S() { return $\"{1}\"; } }'"},
      {"csharp5", "$source = 'public class C { public int P => 1; }'\nAdd-Type -TypeDefinition $source"},
      {"csharp5", "Add-Type -TypeDefinition 'public static class H { public static string S(byte[] b) { return "
                  "System.Convert.ToHexString(b); } }'"},
      {"csharp5", "Add-Type -TypeDefinition 'public class X { public System.Xml.XmlDocument D; }'"},
      {"csharp5", "Add-Type -Name N -MemberDefinition 'public static string A() { return nameof(A); }'"},
      {"", "$x = if ($a) { 1 } else { 2 }"},
      {"", "1..3 | ForEach-Object -Process { $_ }"},
      {"", "'{}' | ConvertFrom-Json"},
      {"", "\"``e\""},
      {"", "Get-ChildItem |\n  Select-Object -First 1"},
      {"", "Get-ChildItem `\n| Select-Object -First 1"},
      {"", "$x = 1l + 2kb + 0x1F"},
      {"", "$x = 1.5e3d + 0x1dkb + 3mb + .5 + 1lkb"},
      {"", "git x 2>$null"},
      {"", "git x 2>&1"},
      {"", "Write-Output x *> $null"},
      {"", "Get-Content -Encoding UTF8 -Raw x"},
      {"", "Get-Content -Enc UTF8 x"},
      {"", "Get-Content @options"},
      {"", "[System.IO.Path]::Combine('a', 'b', 'c')"},
      {"", "[System.Text.Encoding]::UTF8"},
      {"", "[System.Text.UTF8Encoding]::UTF8"},
      {"", "[Console]::Out.WriteLine('x')"},
      {"", "[string]::Join(',')"},
      {"", "$d = [datetime]::new()"},
      {"", "[Environment]::GetFolderPath([Environment+SpecialFolder]::ApplicationData)"},
      {"", "$l = New-Object System.Collections.Generic.List[string]"},
      {"", "$l = New-Object 'System.Collections.Generic.Dictionary[string,int]'"},
      {"", "$e = New-Object -TypeName System.Text.UTF8Encoding -ArgumentList $false, $true"},
      {"", "$r = New-Object System.IO.StreamReader -ArgumentList $arguments"},
      {"", "$c = New-Object -ComObject Shell.Application"},
      {"", "using namespace System.Collections.Generic\n$l = [List[string]]::new()"},
      {"", "$t = [type]'System.Collections.Generic.List[string]'"},
      {"", "[int[]]$a = 1, 2"},
      {"", "$x = [xml]'<a/>'"},
      {"", "$x = [ordered]@{}"},
      {"", "$x = [version]'1.2'"},
      {"", "$x = [pscustomobject]@{ a = [bigint]::Parse('1'); b = [ipaddress]::Loopback }"},
      {"", "$x = [adsi]'LDAP://x'"},
      {"", "[System.Management.Automation.Language.Parser]::ParseInput('', [ref]$null, [ref]$null)"},
      {"", "function f { [CmdletBinding()] param([Parameter(Mandatory = $true)][ValidateSet('a')][string]$A, [switch]$B) }"},
      {"", "class Shape { static [int] Sides() { return 0 } }\nenum Color { Red }\n$n = [Shape]::Sides() + [int][Color]::Red"},
      {"", "Add-Type -AssemblyName System.IO.Compression.FileSystem\n$z = [System.IO.Compression.ZipFile]::OpenRead('x')"},
      {"", "Add-Type -TypeDefinition 'public class C { public int P { get { return 1; } } }'"},
      {"", "Add-Type -TypeDefinition 'public static class TwDefined { public static int M() { return 1; } }'\n"
           "[TwDefined]::M()"},
      {"", "using namespace Tw.Tools\n"
           "Add-Type -TypeDefinition 'namespace Tw.Tools { public class Outer { public class Inner { } } }'\n"
           "$x = [Outer+Inner]::new()"},
      {"", "Add-Type -Name Native -Namespace Tw -MemberDefinition '[DllImport(\"kernel32.dll\")] public static extern uint "
           "GetCurrentProcessId();'\n[Tw.Native]::GetCurrentProcessId()"},
      {"", "Add-Type -Name N -MemberDefinition 'public static int A() { return 1; }'\n"
           "[Microsoft.PowerShell.Commands.AddType.AutoGeneratedTypes.N]::A()"},
      {"", "Add-Type -ReferencedAssemblies System.Xml -TypeDefinition 'public class X { public System.Xml.XmlDocument D; }'"},
  };
  // All cases go to a single checker run, which keeps this test to one PowerShell process.
  auto found = checkEach(cases);
  // If the checker could not run, a failure is already recorded and every case would look
  // unflagged, so per-case expectations would only add noise.
  if (HasFailure()) return;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& findings = found[i];
    if (*cases[i].rule == '\0') {
      EXPECT_TRUE(findings.empty()) << cases[i].script << describe(findings);
      continue;
    }
    EXPECT_FALSE(findings.empty()) << cases[i].script << " passed";
    // Each finding must carry the case's rule, so a script that also trips a second rule fails
    // too.
    for (const Finding& f : findings) EXPECT_EQ(f.rule, cases[i].rule) << cases[i].script << describe(findings);
  }
}

// A finding names the script's own line, also where the text the rule
// reads sits elsewhere: C# in a here-string, held in a variable or wrapped
// as 5.1 wraps -MemberDefinition, a byte in the middle of the file.
TEST(EmbeddedScripts, TheCheckReportsTheScriptsLine) {
  // Line holds the expected number as text, matching how the checker reports it.
  struct Case {
    const char* rule;
    const char* line;
    const char* script;
  };
  const std::vector<Case> cases = {
      {"csharp5", "5", "$x = 1\n$code = @'\npublic class C\n{\n    public int P => 1;\n}\n'@\nAdd-Type -TypeDefinition $code"},
      {"csharp5", "3", "Add-Type -Name N -Namespace Tw -MemberDefinition @'\npublic static int A() { return 1; }\n"
                       "public static string B() { return nameof(A); }\n'@"},
      {"non-ascii", "3", "$a = 1\n$b = 2\n$c = '\xc3\xa9'\n$d = 4"},
      {"leading-pipe", "4", "$a = 1\n$b = 2\nGet-ChildItem\n| Select-Object -First 1"},
      {"console-encoding", "2", "$e = [System.Text.Encoding]::UTF8\n[Console]::OutputEncoding = $e"},
  };
  // One run over all cases, as in the previous test.
  auto found = checkEach(cases);
  if (HasFailure()) return;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& findings = found[i];
    // ASSERT stops at the first case without exactly one finding, so findings[0] below is always
    // present.
    ASSERT_EQ(findings.size(), 1u) << cases[i].script << describe(findings);
    EXPECT_EQ(findings[0].rule, cases[i].rule) << cases[i].script;
    EXPECT_EQ(findings[0].line, cases[i].line) << cases[i].script;
  }
}

}  // namespace
}  // namespace tw
