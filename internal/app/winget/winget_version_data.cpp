// WinGet version data: the YAML reader, the MSZIP expansion and the
// manifest lookups.
#include "app/winget/winget_version_data.h"

#include <set>

#include "app/winget/winget_mszip.h"
#include "app/winget/winget_patterns.h"
#include "platform/format.h"
#include "platform/pattern.h"
#include "platform/strings.h"
#include "platform/url.h"
#include "platform/yaml.h"

namespace tw {
namespace {

// Walks the tree the reader built; the parser already bounded that tree's
// nodes, and the walk visits each node at most once.
class VersionDataReader {
 public:
  Expected<wingetVersionData> read(const yaml::Node& root) {
    wingetVersionData out;
    if (root.isNull()) return out;
    if (!root.isMapping()) return newError("version data is not a mapping");
    std::set<std::string> seen;
    for (const yaml::Entry& member : root.entries) {
      std::string key = keyText(member.key);
      if (key != "sV" && key != "vD") continue;
      if (!seen.insert(key).second) return newError("mapping key \"" + key + "\" already defined");
      if (key == "sV") {
        if (Error err = scalar(member.value, key, &out.Schema)) return err;
        continue;
      }
      if (member.value.isNull()) continue;
      if (!member.value.isSequence()) return newError("\"vD\" is not a sequence");
      for (const yaml::Node& item : member.value.items) {
        // One entry past the bound is enough to refuse the document later.
        if (out.Data.size() > wingetVersionEntryLimit) break;
        Expected<wingetVersionEntry> entry = readEntry(item);
        if (!entry) return entry.error();
        out.Data.push_back(std::move(*entry));
      }
    }
    return out;
  }

 private:
  static std::string keyText(const yaml::Node& key) { return key.isScalar() ? key.value : std::string(); }

  static Error scalar(const yaml::Node& node, const std::string& key, std::string* target) {
    if (node.isNull()) return Error();
    if (!node.isScalar()) return newError("\"" + key + "\" is not a scalar");
    *target = node.value;
    return Error();
  }

  static Expected<wingetVersionEntry> readEntry(const yaml::Node& node) {
    wingetVersionEntry entry;
    if (node.isNull()) return entry;
    if (!node.isMapping()) return newError("a \"vD\" entry is not a mapping");
    std::set<std::string> seen;
    for (const yaml::Entry& member : node.entries) {
      std::string key = keyText(member.key);
      std::string* target = key == "v" ? &entry.Version : key == "rP" ? &entry.Path : key == "s256H" ? &entry.SHA256 : nullptr;
      if (!target) continue;
      if (!seen.insert(key).second) return newError("mapping key \"" + key + "\" already defined");
      if (Error err = scalar(member.value, key, target)) return err;
    }
    return entry;
  }
};

// An entry's manifest path is in its clean "/"-separated form.
bool entryPathIsClean(const std::string& path) { return net::cleanSlashPath(path) == path; }

bool entryHashIsValid(const std::string& text) { return fullMatch(wingetHashValue(), text); }

// Reads the YAML text of a version-data document (only the known keys;
// others are ignored). Fails when the text is not YAML of that shape.
Expected<wingetVersionData> readWingetVersionDataYAML(std::string_view text) {
  // Version data may hold up to the entry bound with any number of other
  // keys within the size bound, so the reader's budgets follow the text's
  // size; it still bounds nesting and alias expansion while parsing, and the
  // walk above descends three levels at most.
  yaml::Limits limits = yaml::limitsForInput(text.size());
  Expected<yaml::Node> root = yaml::parseFirst(text, limits);
  if (!root) return root.error();
  return VersionDataReader().read(*root);
}

}  // namespace

Expected<wingetVersionData> decodeWingetVersionData(std::string_view data) {
  if (data.empty() || data.size() > wingetVersionDataLimit) {
    return newError("official version metadata exceeds its reviewed bounds");
  }
  // The signature alone tells the two apart: its bytes E5 C0 are no UTF-8,
  // so no MSZIP buffer is YAML.
  std::string expanded;
  if (hasWingetMSZIPSignature(data)) {
    Expected<std::string> unpacked = decompressWingetMSZIP(data, wingetVersionDataLimit);
    if (!unpacked) return errorf("official compressed version metadata is invalid: %w", unpacked.error());
    expanded = std::move(*unpacked);
    data = expanded;
  }
  Expected<wingetVersionData> doc = readWingetVersionDataYAML(data);
  if (!doc) return errorf("official version metadata YAML is invalid: %w", doc.error());
  if (doc->Schema != "1.0" || doc->Data.empty() || doc->Data.size() > wingetVersionEntryLimit) {
    return newError("official version metadata is incomplete or exceeds its reviewed bounds");
  }
  return doc;
}

Expected<wingetManifestIdentity> parseWingetVersionData(std::string_view data, const std::string& version) {
  Expected<wingetVersionData> doc = decodeWingetVersionData(data);
  if (!doc) return doc.error();
  for (const wingetVersionEntry& entry : doc->Data) {
    if (entry.Version != version) continue;
    if (!entryPathIsClean(entry.Path) || !hasPrefix(entry.Path, "manifests/") || contains(entry.Path, "\\") ||
        !entryHashIsValid(entry.SHA256)) {
      return newError("official version metadata contains an unsafe manifest identity");
    }
    return wingetManifestIdentity{entry.Path, toLower(entry.SHA256)};
  }
  return newError("requested pinned version is absent from official version metadata");
}

std::optional<std::string> findWingetManifestHash(std::string_view data, const std::string& manifestPath) {
  Expected<wingetVersionData> doc = decodeWingetVersionData(data);
  if (!doc) return std::nullopt;
  for (const wingetVersionEntry& entry : doc->Data) {
    if (entry.Path == manifestPath && entryPathIsClean(entry.Path) && entryHashIsValid(entry.SHA256)) {
      return toLower(entry.SHA256);
    }
  }
  return std::nullopt;
}

}  // namespace tw
