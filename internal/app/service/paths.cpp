/*
 * Converts the path of a file URL to Windows form as plain text, on any host.
 */
#include "app/service/paths.h"

namespace tw {

std::string windowsPathFromFileURLPath(const std::string& urlPath) {
  std::string path = urlPath;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  if (path.size() >= 3 && path[0] == '\\' && path[2] == ':') path.erase(0, 1);
  return path;
}

}  // namespace tw
