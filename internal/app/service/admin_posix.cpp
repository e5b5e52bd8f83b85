// The browser opener outside Windows: the desktop's xdg-open.
#include "app/service/admin.h"

namespace tw {

std::vector<browserOpener> adminBrowserOpeners(const std::string& address) {
  return {{"xdg-open", {address}}};
}

}  // namespace tw
