// `tw-cli admin`: opens the local service's admin page once it answers.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// Opens an address in the user's browser; default defaultOpenAdminBrowser.
extern std::function<Error(const Context&, const std::string&)> openAdminBrowser;

Error runCLIAdmin(const std::vector<std::string>& args);
void printAdminUsage();

// Tries the system's openers in order; the first that is found and ends
// with success wins.
Error defaultOpenAdminBrowser(const Context& ctx, const std::string& address);

// One way to hand an address to the system's default handler.
struct browserOpener {
  std::string program;
  std::vector<std::string> args;
};
// The openers of this platform for an address: on Windows "rundll32
// url.dll,FileProtocolHandler ADDRESS", elsewhere "xdg-open ADDRESS".
std::vector<browserOpener> adminBrowserOpeners(const std::string& address);

}  // namespace tw
