// The port resolution's view of the service side: the installed
// configuration and the compose deployment, through their readers.
#include "app/tool_gateway.h"

namespace tw {

std::function<Expected<std::optional<std::string>>()> installedToolGatewayBaseURL =
    []() -> Expected<std::optional<std::string>> {
  return newError("installed service configuration reader not available");
};

std::function<std::vector<std::string>()> composeToolGatewayBaseURLs = [] { return std::vector<std::string>(); };

std::function<std::string(const std::string&)> toolGatewayBaseURLForAddress = [](const std::string&) {
  return std::string();
};

}  // namespace tw
