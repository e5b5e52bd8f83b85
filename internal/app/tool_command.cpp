#include "app/tool_command.h"

namespace tw {

std::vector<std::string> mergeToolEnvironment(const std::vector<std::string>& base,
                                              const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> out;
  out.reserve(base.size() + overrides.size());
  for (const std::string& entry : base) {
    size_t eq = entry.find('=');
    if (eq != std::string::npos && overrides.count(entry.substr(0, eq))) continue;
    out.push_back(entry);
  }
  for (const auto& [key, value] : overrides) out.push_back(key + "=" + value);
  return out;
}

}  // namespace tw
