#include "platform/host_path.h"

#include "platform/fs.h"

namespace tw::hostpath {

bool isAbsolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

std::string clean(const std::string& path) { return fs::cleanPath(path); }

bool withinOrSame(const std::string& root, const std::string& candidate) {
  if (!isAbsolute(root) || !isAbsolute(candidate)) return false;
  const std::string r = clean(root);
  const std::string c = clean(candidate);
  if (c == r) return true;
  if (r == "/") return true;
  return c.size() > r.size() && c.compare(0, r.size(), r) == 0 && c[r.size()] == '/';
}

bool within(const std::string& root, const std::string& candidate) {
  return withinOrSame(root, candidate) && clean(root) != clean(candidate);
}

std::string join(const std::string& base, const std::string& name) { return clean(base + "/" + name); }

}  // namespace tw::hostpath
