// The installers WinGet selected, read from its verbose logs, and their
// receipt form.
#include "app/winget/winget_selection.h"

#include <re2/re2.h>

#include <set>

#include "app/winget/winget_file_checks.h"
#include "app/winget/winget_patterns.h"
#include "platform/format.h"
#include "platform/host_path.h"
#include "platform/pattern.h"
#include "platform/strings.h"
#include "platform/url.h"

namespace tw {

namespace {

// WinGet writes these markers in its verbose logs. Each is found anywhere in a line. For the last
// three, the trimmed text after the marker is the value.
constexpr std::string_view kInvocation = "Command line Args:";
constexpr std::string_view kInstallerURL = "Selected installer URL: ";
constexpr std::string_view kInstallerType = "Selected installer InstallerType: ";
constexpr std::string_view kDownloadPath = "Generated temp download path: ";

// An installer announced in the log, not yet tied to a download path.
struct pendingInstaller {
  // Filled from a URL line. The kind stays empty until a type line follows.
  std::string url;
  std::string kind;
};

// The rest of `line` after the first `marker`, trimmed; none without it.
std::optional<std::string> after(std::string_view line, std::string_view marker) {
  size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return trimSpace(line.substr(at + marker.size()));
}

// An original public HTTPS address: a host, no user information and no
// fragment (even an empty one); a query is fine.
bool publicHTTPS(const std::string& raw) {
  // A '#' anywhere refuses the address, even inside the query. A parse failure also refuses it.
  if (raw.find('#') != std::string::npos) return false;
  Expected<net::URL> u = net::parseURL(raw);
  return u && u->scheme == "https" && !u->hostname().empty() && !u->user;
}

bool acceptedInstallerType(std::string_view kind) {
  // An empty kind is not in this list, so a URL with no following type line is refused at its
  // download path.
  return isOneOf(kind, {"exe", "msi", "wix", "zip", "burn", "inno", "nullsoft", "portable"});
}

// The line-by-line reading of the joined logs.
class selectionReader {
 public:
  explicit selectionReader(const std::string& root) : root_(hostpath::clean(root)) {}

  Error line(std::string_view line) {
    // Each new WinGet run in the joined logs drops the versions and pending installers seen so
    // far, so one run's announcements never pair with another run's download path.
    if (contains(line, kInvocation)) {
      versions_.clear();
      pending_.clear();
    }
    std::string version;
    // Every manifest version seen in the current run is collected; repeats collapse in the set.
    if (re2::RE2::PartialMatch(line, wingetManifestVersion(), &version)) versions_.insert(version);
    // Each URL line pushes a pending installer, and a later type line sets the type of the most
    // recent one.
    if (std::optional<std::string> url = after(line, kInstallerURL)) pending_.push_back({*url, ""});
    if (std::optional<std::string> kind = after(line, kInstallerType)) {
      if (pending_.empty()) return newError("native installer type has no selected original");
      pending_.back().kind = *kind;
    }
    // A download-path line completes the top pending installer into a selection. Any failure there
    // stops the whole parse.
    if (std::optional<std::string> path = after(line, kDownloadPath)) return downloadPath(hostpath::clean(*path));
    return Error();
  }

  // Moves the list out, so call it once, after the last line.
  std::vector<wingetInstallerSelection> take() { return std::move(selections_); }

 private:
  Error downloadPath(const std::string& path) {
    if (Error err = wingetNoLinks(root_, path)) return err;
    // WinGet\<package folder>\<digest> or WinGet\defaultState\<package folder>\<digest>.
    std::vector<std::string> parts = hostpath::elementsBelow(root_, path);
    // With root C:\T and path C:\T\WinGet\Foo.Bar.1.2\abcd, the parts are {WinGet, Foo.Bar.1.2,
    // abcd}. The first part is compared without case; "defaultState" must match exactly.
    if ((parts.size() != 3 && parts.size() != 4) || !equalFold(parts[0], "WinGet") ||
        (parts.size() == 4 && parts[1] != "defaultState")) {
      return newError("unsupported native cache layout");
    }
    const std::string& digest = parts.back();
    const std::string& folder = parts[parts.size() - 2];

    std::string version;
    // The longest seen version that ends the folder after a dot wins. With versions {2, 1.2} and
    // folder Foo.Bar.1.2, both ".2" and ".1.2" match, and 1.2 is kept.
    for (const std::string& v : versions_) {
      if (v.size() > version.size() && hasSuffix(folder, "." + v)) version = v;
    }
    if (!fullMatch(wingetVersionValue(), version) || !fullMatch(wingetHashValue(), digest) || pending_.empty()) {
      return newError("native metadata has no complete version/hash identity");
    }
    // The path consumes the top of the stack. Earlier pending installers wait for later path
    // lines.
    pendingInstaller installer = std::move(pending_.back());
    pending_.pop_back();

    // The suffix check above guarantees this length. Foo.Bar.1.2 minus ".1.2" gives Foo.Bar.
    std::string id = folder.substr(0, folder.size() - version.size() - 1);
    if (!fullMatch(wingetIdentifier(), id)) return newError("invalid native package identity");
    if (!publicHTTPS(installer.url)) return newError("native metadata did not select an original public HTTPS URL");
    if (!acceptedInstallerType(installer.kind)) return newError("unsupported selected installer type");

    wingetInstallerSelection selection;
    selection.ID = std::move(id);
    selection.Version = std::move(version);
    selection.SHA256 = toLower(digest);
    selection.InstallerType = std::move(installer.kind);
    selection.url = std::move(installer.url);
    selection.cache = path;
    selections_.push_back(std::move(selection));
    return Error();
  }

  std::string root_;
  std::set<std::string> versions_;
  std::vector<pendingInstaller> pending_;  // a stack: the back is the top
  std::vector<wingetInstallerSelection> selections_;
};

}  // namespace

Expected<std::vector<wingetInstallerSelection>> parseWingetSelections(const std::string& root,
                                                                      std::string_view logs) {
  selectionReader reader(root);
  // Splits on '\n'. A final line without a newline is still read, and a trailing newline adds no
  // empty line.
  while (!logs.empty()) {
    size_t end = logs.find('\n');
    std::string_view line = logs.substr(0, end);
    logs.remove_prefix(end == std::string_view::npos ? logs.size() : end + 1);
    // The limit is checked before the '\r' is stripped, so it counts that byte.
    if (line.size() > wingetLogLineLimit) {
      return newError(format("native log line exceeds %d bytes", wingetLogLineLimit));
    }
    if (hasSuffix(line, "\r")) line.remove_suffix(1);
    if (Error err = reader.line(line)) return err;
  }
  return reader.take();
}

// Only the receipt fields are written; url, cache and artifact never appear.
json::Value wingetInstallerSelectionJSON(const wingetInstallerSelection& selection) {
  json::Value v = json::Value::object();
  v.set("id", selection.ID);
  v.set("version", selection.Version);
  v.set("sha256", selection.SHA256);
  v.set("installer_type", selection.InstallerType);
  if (selection.Download) v.set("download", wingetDownloadRecordJSON(*selection.Download));
  return v;
}

}  // namespace tw
