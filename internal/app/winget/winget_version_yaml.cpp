// The YAML reader of WinGet version data, kept in one translation unit so
// yaml-cpp stays out of every other one.
#include <yaml-cpp/yaml.h>

#include <set>

#include "app/winget/winget_metadata.h"

namespace tw {
namespace {

// Nodes examined per document: the entry bound times the keys of an entry,
// with room for the ignored keys of a real document.
constexpr size_t kNodeBudget = 64 * 1024;

class VersionDataReader {
 public:
  Expected<wingetVersionData> read(const YAML::Node& root) {
    wingetVersionData out;
    if (root.IsNull()) return out;
    if (!root.IsMap()) return newError("version data is not a mapping");
    std::set<std::string> seen;
    for (const auto& member : root) {
      if (Error err = spend()) return err;
      std::string key = keyText(member.first);
      if (key != "sV" && key != "vD") continue;
      if (!seen.insert(key).second) return newError("mapping key \"" + key + "\" already defined");
      if (key == "sV") {
        if (Error err = scalar(member.second, key, &out.Schema)) return err;
        continue;
      }
      if (member.second.IsNull()) continue;
      if (!member.second.IsSequence()) return newError("\"vD\" is not a sequence");
      for (const auto& item : member.second) {
        if (Error err = spend()) return err;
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
  Error spend() {
    if (budget_ == 0) return newError("version data has too many nodes");
    --budget_;
    return Error();
  }

  static std::string keyText(const YAML::Node& key) { return key.IsScalar() ? key.Scalar() : std::string(); }

  static Error scalar(const YAML::Node& node, const std::string& key, std::string* target) {
    if (node.IsNull()) return Error();
    if (!node.IsScalar()) return newError("\"" + key + "\" is not a scalar");
    *target = node.Scalar();
    return Error();
  }

  Expected<wingetVersionEntry> readEntry(const YAML::Node& node) {
    wingetVersionEntry entry;
    if (node.IsNull()) return entry;
    if (!node.IsMap()) return newError("a \"vD\" entry is not a mapping");
    std::set<std::string> seen;
    for (const auto& member : node) {
      if (Error err = spend()) return err;
      std::string key = keyText(member.first);
      std::string* target = key == "v" ? &entry.Version : key == "rP" ? &entry.Path : key == "s256H" ? &entry.SHA256 : nullptr;
      if (!target) continue;
      if (!seen.insert(key).second) return newError("mapping key \"" + key + "\" already defined");
      if (Error err = scalar(member.second, key, target)) return err;
    }
    return entry;
  }

  size_t budget_ = kNodeBudget;
};

}  // namespace

Expected<wingetVersionData> readWingetVersionDataYAML(std::string_view text) {
  // yaml-cpp bounds its own nesting depth while parsing; the reader above
  // descends three levels at most and spends a node budget, so aliases
  // that fan out cannot make the walk unbounded.
  try {
    YAML::Node root = YAML::Load(std::string(text));
    return VersionDataReader().read(root);
  } catch (const std::exception& e) {
    return newError(e.what());
  }
}

}  // namespace tw
