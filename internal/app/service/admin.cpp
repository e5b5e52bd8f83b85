/*
 * Implements tw-cli admin. With no arguments, it checks the local service's health within 30
 * seconds and, if the service is healthy, opens defaultAdminBaseURL through the openAdminBrowser
 * hook with a 5-second limit. An unhealthy service prints its status and manual instructions to
 * the error output, and the command fails. A browser that cannot be opened only prints the
 * address, and the command still succeeds. The default hook tries the platform's openers in order.
 */
#include "app/service/admin.h"

#include <chrono>

#include "app/core/cli_flags.h"
#include "app/core/output.h"
#include "app/service/health.h"
#include "platform/format.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/strings.h"

namespace tw {

std::function<Error(const Context&, const std::string&)> openAdminBrowser = defaultOpenAdminBrowser;

namespace {

constexpr std::chrono::seconds adminHealthLimit{30};
constexpr std::chrono::seconds adminOpenLimit{5};

}  // namespace

void printAdminUsage() { (void)cliOutput->write("Usage:\n  tw-cli admin\n"); }

Error runCLIAdmin(const std::vector<std::string>& args) {
  // A single help word prints usage. Any other argument is an error.
  if (args.size() == 1 && isHelpWord(args[0])) {
    printAdminUsage();
    return Error();
  }
  if (!args.empty()) return newError("usage: tw-cli admin");

  HealthResult health = checkHealth(signals::commandContext().withTimeout(adminHealthLimit));
  const std::string& address = defaultAdminBaseURL;
  if (!health.healthy()) {
    sayLineOn(*adminErrorOutput, format("Tarnwick 健康检查失败: %s", health.SimpleStatusLine()));
    sayLineOn(*adminErrorOutput, format("请确认 Tarnwick 已启动后手动打开管理界面: %s", address));
    sayLineOn(*adminErrorOutput, format("如果 Tarnwick 安装在其他机器，请使用: %s", "http://<安装IP>:5003"));
    return newError("Tarnwick 健康检查失败");
  }
  // An opener failure is not a command failure: the user is given the address to open by hand.
  if (Error err = openAdminBrowser(signals::commandContext().withTimeout(adminOpenLimit), address)) {
    sayLineOn(*adminOutput, format("无法自动打开浏览器，请手动打开管理界面: %s", address));
    return Error();
  }
  sayLineOn(*adminOutput, format("已打开 Tarnwick 管理界面: %s", address));
  return Error();
}

Error defaultOpenAdminBrowser(const Context& ctx, const std::string& address) {
  std::string url = trimSpace(address);
  // An address that is blank after trimming is refused before any opener is tried.
  if (url.empty()) return newError("empty admin url");
  for (const auto& opener : adminBrowserOpeners(url)) {
    // A program that lookPath cannot find is skipped, and so is one whose run returns an error.
    // The first opener whose run returns no error ends the loop.
    auto path = proc::lookPath(opener.program);
    if (!path) continue;
    proc::Command cmd;
    cmd.name = *path;
    cmd.args = opener.args;
    cmd.input = proc::Command::Input::Null;
    cmd.out.mode = proc::Output::Mode::Null;
    cmd.err.mode = proc::Output::Mode::Null;
    if (!proc::run(ctx, cmd)) return Error();
  }
  return newError("no browser opener available");
}

}  // namespace tw
