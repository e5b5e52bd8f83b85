// The installer selections read from WinGet's verbose logs, and their
// receipt form.
#include <gtest/gtest.h>

#include <unistd.h>

#include "app/winget/winget_selection.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/strings.h"
#include "fixtures/fake_service.h"

namespace tw {
namespace {

using testing::TempDir;

// H1 is lower-case hex. H2 is upper-case, so the "stack" case shows that the parsed SHA-256 is
// lower-cased while the cache path keeps the folder's own case.
const std::string H1(64, 'a');
const std::string H2 = toUpper(std::string(32, 'b') + std::string(32, 'c'));
const std::string U1 = "https://dl.example.com/tool-1.0.exe";
// A query string is accepted, unlike a fragment.
const std::string U2 = "https://mirror.example.org/tool.msi?sig=1&x=2";

// Log lines as the native client writes them; "<root>" stands for the workspace root.
std::string args() { return "2026-12-16 05:00:00.000 [CLI ] Command line Args: winget download --id A"; }
// Every version logged since the last "Command line Args" line stays a candidate. The one that
// fits the end of the cache folder name splits that name into id and version.
std::string manifest(const std::string& v) { return "[CORE] Manifest fields: Name [Tool], Version [" + v + "]"; }
// The trailing space copies the client's output. The expected URLs lack it, so the parser drops
// it.
std::string url(const std::string& u) { return "[CORE] Selected installer URL: " + u + " "; }
std::string type(const std::string& k) { return "[CORE] Selected installer InstallerType: " + k; }
// parse() replaces "<root>" with the temporary workspace.
std::string path(const std::string& rel) { return "[CORE] Generated temp download path: <root>/" + rel; }

// One expected selection. sha256 is compared after the parser's lower-casing.
struct Want {
  std::string id, version, sha256, type, url, cache;  // cache relative to the root
};

struct Case {
  const char* name;
  std::vector<std::string> lines;
  // When error is set, the parse must fail with exactly that text and want is ignored.
  std::string error;  // empty: the selections below are expected
  std::vector<Want> want;
};

std::vector<Case> cases() {
  // Reported when no logged version fits the folder, the digest is not 64 characters, no URL
  // precedes the path, or an Args line has cleared the versions or URLs.
  const std::string identity = "native metadata has no complete version/hash identity";
  // The accepted layout is "WinGet" or "winget", then an optional "defaultState" (that exact
  // case), then the package folder, then the digest. Any other top folder or depth is refused.
  const std::string layout = "unsupported native cache layout";
  // Plain http, user information, a fragment (even an empty one), a missing host and an unparsable
  // URL are all refused.
  const std::string notHTTPS = "native metadata did not select an original public HTTPS URL";
  // Only lower-case type names are accepted, and msix and appx are refused. A URL with no type
  // line also fails here.
  const std::string badType = "unsupported selected installer type";
  // A complete single-installer log: Args, version 1.0, URL, type and cache path.
  auto one = [&](const std::string& u, const std::string& k, const std::string& rel) {
    return std::vector<std::string>{args(), manifest("1.0"), url(u), type(k), path(rel)};
  };
  // "Acme.Tool.1.0" splits into id "Acme.Tool" and version "1.0" because 1.0 is the logged
  // version. The next component is the digest.
  const std::string pkg = "Acme.Tool.1.0/" + H1;
  // URLs with their types are pushed and each path takes the most recent one. In the "stack" case
  // the Dep.2.0 path gets U2/msi and the Acme path then gets U1/exe. Of the logged versions "2"
  // and "1.2", folder "Pkg.1.2" takes the longer, giving id "Pkg" rather than "Pkg.1".
  return {
      {"one installer", one(U1, "exe", "WinGet/" + pkg), "", {{"Acme.Tool", "1.0", H1, "exe", U1, "WinGet/" + pkg}}},
      {"stack pairs the first path with the last URL",
       {args(), manifest("1.0"), manifest("2.0"), url(U1), type("exe"), url(U2), type("msi"),
        path("WinGet/Dep.2.0/" + H1), path("WinGet/Acme.Tool.1.0/" + H2)},
       "",
       {{"Dep", "2.0", H1, "msi", U2, "WinGet/Dep.2.0/" + H1},
        {"Acme.Tool", "1.0", toLower(H2), "exe", U1, "WinGet/Acme.Tool.1.0/" + H2}}},
      {"a new invocation empties the stack",
       {manifest("1.0"), url(U1), type("exe"), args(), manifest("1.0"), path("WinGet/" + pkg)}, identity, {}},
      {"a new invocation forgets the versions",
       {manifest("1.0"), url(U1), type("exe"), args(), url(U1), type("exe"), path("WinGet/" + pkg)}, identity, {}},
      {"earlier runs repeat",
       {args(), manifest("1.0"), url(U1), type("zip"), path("WinGet/" + pkg), args(), manifest("1.0"), url(U1),
        type("zip"), path("WinGet/" + pkg)},
       "",
       {{"Acme.Tool", "1.0", H1, "zip", U1, "WinGet/" + pkg}, {"Acme.Tool", "1.0", H1, "zip", U1, "WinGet/" + pkg}}},
      {"the longest logged version names the folder",
       {manifest("2"), manifest("1.2"), url(U1), type("inno"), path("WinGet/Pkg.1.2/" + H1)},
       "",
       {{"Pkg", "1.2", H1, "inno", U1, "WinGet/Pkg.1.2/" + H1}}},
      {"no logged version fits the folder", one(U1, "exe", "WinGet/Acme.Tool.2.0/" + H1), identity, {}},
      {"a digest that is not SHA-256", one(U1, "exe", "WinGet/Acme.Tool.1.0/" + H1.substr(1)), identity, {}},
      {"no announced installer", {manifest("1.0"), path("WinGet/" + pkg)}, identity, {}},
      {"invalid identifier", one(U1, "exe", "WinGet/-Acme.1.0/" + H1), "invalid native package identity", {}},
      {"lower-case top folder", one(U1, "portable", "winget/" + pkg), "",
       {{"Acme.Tool", "1.0", H1, "portable", U1, "winget/" + pkg}}},
      {"defaultState layout", one(U1, "nullsoft", "WinGet/defaultState/" + pkg), "",
       {{"Acme.Tool", "1.0", H1, "nullsoft", U1, "WinGet/defaultState/" + pkg}}},
      {"DefaultState layout", one(U1, "exe", "WinGet/DefaultState/" + pkg), layout, {}},
      {"Temp layout", one(U1, "exe", "Temp/" + pkg), layout, {}},
      {"too shallow", one(U1, "exe", "WinGet/" + H1), layout, {}},
      {"too deep", one(U1, "exe", "WinGet/defaultState/x/" + pkg), layout, {}},
      {"outside the workspace", {manifest("1.0"), url(U1), type("exe"), "Generated temp download path: /elsewhere/x"},
       "native cache path escaped the command workspace", {}},
      {"climbing out of the workspace", one(U1, "exe", "WinGet/../../" + pkg),
       "native cache path escaped the command workspace", {}},
      {"a linked component", one(U1, "exe", "Linked/" + pkg), "preserve a linked cache component", {}},
      {"http", one("http://dl.example.com/t.exe", "exe", "WinGet/" + pkg), notHTTPS, {}},
      {"user information", one("https://me@dl.example.com/t.exe", "exe", "WinGet/" + pkg), notHTTPS, {}},
      {"fragment", one("https://dl.example.com/t.exe#x", "exe", "WinGet/" + pkg), notHTTPS, {}},
      {"empty fragment", one("https://dl.example.com/t.exe#", "exe", "WinGet/" + pkg), notHTTPS, {}},
      {"no host", one("https:///t.exe", "exe", "WinGet/" + pkg), notHTTPS, {}},
      {"not a URL", one("https://[::1/t.exe", "exe", "WinGet/" + pkg), notHTTPS, {}},
      {"MSI", one(U1, "MSI", "WinGet/" + pkg), badType, {}},
      {"msix", one(U1, "msix", "WinGet/" + pkg), badType, {}},
      {"appx", one(U1, "appx", "WinGet/" + pkg), badType, {}},
      {"no logged type", {manifest("1.0"), url(U1), path("WinGet/" + pkg)}, badType, {}},
      {"a type before any URL", {args(), type("exe")}, "native installer type has no selected original", {}},
  };
}

class WingetSelections : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    // Creates a "Linked" symlink inside the workspace so the "a linked component" case meets a
    // real link on disk.
    ASSERT_EQ(::symlink("/tmp", dir_.file("Linked").c_str()), 0);
  }

  Expected<std::vector<wingetInstallerSelection>> parse(const std::vector<std::string>& lines,
                                                        const std::string& eol = "\n") {
    // The final eol terminates the last line as the client does, so the last line is read like the
    // others.
    return parseWingetSelections(root_, replaceAll(join(lines, eol), "<root>", root_) + eol);
  }

  TempDir dir_;
  std::string root_;
};

TEST_F(WingetSelections, Fixtures) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto got = parse(c.lines);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const wingetInstallerSelection& s = (*got)[i];
      const Want& w = c.want[i];
      EXPECT_EQ(s.ID, w.id);
      EXPECT_EQ(s.Version, w.version);
      EXPECT_EQ(s.SHA256, w.sha256);
      EXPECT_EQ(s.InstallerType, w.type);
      EXPECT_EQ(s.url, w.url);
      EXPECT_EQ(s.cache, root_ + "/" + w.cache);
      // Parsing alone never fills the download record or the artifact, and cache is always
      // absolute under the root.
      EXPECT_FALSE(s.Download);
      EXPECT_EQ(s.artifact, "");
    }
  }
}

TEST_F(WingetSelections, LinesEndingInCarriageReturnsAndTheLineBound) {
  std::vector<std::string> lines = {manifest("1.0"), url(U1), type("exe"), path("WinGet/A.1.0/" + H1)};
  // With "\r\n" endings the type and cache path come out without a trailing "\r".
  auto got = parse(lines, "\r\n");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].InstallerType, "exe");
  EXPECT_EQ((*got)[0].cache, root_ + "/WinGet/A.1.0/" + H1);

  // A line of exactly 1 MiB is read (here it carries the manifest version);
  // one byte more ends the reading.
  std::string longLine = manifest("1.0");
  // Pads the first line to exactly wingetLogLineLimit bytes: a manifest line of length L gains
  // limit − L spaces.
  longLine += std::string(wingetLogLineLimit - longLine.size(), ' ');
  lines[0] = longLine;
  got = parse(lines);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), 1u);
  // One byte over the limit fails the whole parse instead of skipping the line.
  lines[0] += " ";
  got = parse(lines);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "native log line exceeds 1048576 bytes");
}

// Without a download record only id, version, sha256 and installer_type are written, in that
// order, and url, cache and artifact never appear.
TEST(WingetSelectionJSON, FieldOrderAndDownloadKeys) {
  wingetInstallerSelection s;
  s.ID = "Acme.Tool";
  s.Version = "1.0";
  s.SHA256 = H1;
  s.InstallerType = "exe";
  s.url = U1;
  s.cache = "/w/WinGet/x";
  s.artifact = "/w/original-1.verified";
  EXPECT_EQ(json::encode(wingetInstallerSelectionJSON(s)),
            R"({"id":"Acme.Tool","version":"1.0","sha256":")" + H1 + R"(","installer_type":"exe"})");

  s.Download = wingetDownloadRecord{"auto", "admin_proxy:race", "race<probe>", "tarnwick-route-selected", 42, H1};
  EXPECT_EQ(json::encode(wingetInstallerSelectionJSON(s)),
            R"({"id":"Acme.Tool","version":"1.0","sha256":")" + H1 +
                R"(","installer_type":"exe","download":{"acceleration_validation":"tarnwick-route-selected",)"
                R"("bytes":42,"mode":"auto","selected":"admin_proxy:race","sha256":")" +
                H1 + R"(","strategy":"race\u003cprobe\u003e"}})");
}

}  // namespace
}  // namespace tw
