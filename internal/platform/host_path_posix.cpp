#include "platform/host_path.h"

#include "platform/fs.h"
#include "platform/strings.h"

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

bool validAbsolute(const std::string& path) {
  if (path.size() < 2 || path.front() != '/') return false;
  if (path.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view element(path.data() + start, end - start);
    if (element.empty() || element == "." || element == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string sibling(const std::string& path, const std::string& name) {
  const size_t last = path.rfind('/');
  if (last == std::string::npos || last == 0) return "";
  return path.substr(0, last + 1) + name;
}

std::vector<std::string> elementsBelow(const std::string& root, const std::string& candidate) {
  if (!within(root, candidate)) return {};
  const std::string r = clean(root);
  const std::string c = clean(candidate);
  return split(std::string_view(c).substr(r == "/" ? 1 : r.size() + 1), "/");
}

std::string parent(const std::string& path) { return fs::dirName(clean(path)); }

}  // namespace tw::hostpath
