/*
 * Runs the interactive installer. chooseFromMenu shows a numbered, searchable list and returns the
 * index picked, and RunInstallerMenu loops over the main menu and dispatches to install,
 * uninstall, mirror setup or the start/stop submenu. Only the submenu comes back to the loop, and
 * an error from it still ends the loop. Start and stop read the service status first, then ask a
 * y/n question whose default is y, and a start always ends with the readiness wait under the
 * command's context.
 */
#include "app/service/installer_menu.h"

#include <unistd.h>

#include "app/core/output.h"
#include "app/service/docker_daemon.h"
#include "app/service/health.h"
#include "app/service/management_operations.h"
#include "app/service/prompt.h"
#include "app/service/service_control.h"
#include "platform/format.h"
#include "platform/select_list.h"
#include "platform/signals.h"
#include "platform/strconv.h"
#include "platform/strings.h"

namespace tw {

// The menu's own hook; callers reach RunInstallerMenu through it so the target can be swapped.
std::function<Error(const std::string&)> runInstallerMenu = RunInstallerMenu;

namespace {

// Shows one menu; the position of the chosen entry.
Expected<int> chooseFromMenu(const std::string& label, const std::vector<std::string>& entries) {
  SelectList list;
  list.Label = label;
  list.Items = numberedMenuLines(entries);
  list.Size = static_cast<int>(entries.size());
  list.CursorPos = 0;
  list.StartInSearchMode = true;
  // The searcher captures its own copy of the numbered lines, so it stays valid however long the
  // select list keeps it.
  const std::vector<std::string> lines = list.Items;
  list.Searcher = [lines](const std::string& input, int index) { return menuSearchMatches(lines, input, index); };
  // The choice is waited for under the command's context, so a signal ends
  // the menu as it ends a prompt.
  auto chosen = runSelectList(signals::commandContext(), list, STDIN_FILENO, *cliOutput);
  if (!chosen) return errorf("读取选择失败: %w", chosen.error());
  return chosen;
}

}  // namespace

std::vector<std::string> numberedMenuLines(const std::vector<std::string>& entries) {
  std::vector<std::string> lines;
  // Numbering starts at 1, the same numbers menuSearchMatches compares a typed number against.
  for (size_t i = 0; i < entries.size(); ++i) lines.push_back(format("%d) %s", static_cast<int>(i + 1), entries[i]));
  return lines;
}

bool menuSearchMatches(const std::vector<std::string>& lines, const std::string& input, int index) {
  std::string text = trimSpace(input);
  if (text.empty()) return true;
  std::int64_t number = 0;
  // A number keeps only its own entry: typing 2 matches index 1, and 0 or a number past the list
  // keeps nothing; text such as "2)" fails to parse and is matched as text instead.
  if (parseInt(text, 10, 64, &number) == NumError::None) return number == index + 1;
  // An index outside the lines matches no text, so it is never read.
  if (index < 0 || static_cast<size_t>(index) >= lines.size()) return false;
  return contains(toLower(lines[static_cast<size_t>(index)]), toLower(text));
}

Error runStartService() {
  serviceStatusResult state = TarnwickServiceStatus();
  if (state.Err) return state.Err;
  // A running service skips the question but still gets the readiness wait below.
  if (state.Status == serviceStatus::running) {
    sayLine("服务已在运行");
  } else {
    auto answer = promptForInput("确认启动 Tarnwick 服务? (y/n)", "y");
    if (!answer) return answer.error();
    // Only y in either case confirms; any other answer cancels and returns nil.
    if (toLower(*answer) != "y") {
      sayLine("已取消启动服务");
      return Error();
    }
    if (Error err = StartTarnwickService()) return err;
  }
  return EnsureTarnwickReady(signals::commandContext(), false);
}

Error runStopService() {
  serviceStatusResult state = TarnwickServiceStatus();
  if (state.Err) return state.Err;
  // Any status other than running counts as not running and returns nil without a question.
  if (state.Status != serviceStatus::running) {
    sayLine("服务未在运行");
    return Error();
  }
  auto answer = promptForInput("确认停止 Tarnwick 服务? (y/n)", "y");
  if (!answer) return answer.error();
  if (toLower(*answer) != "y") {
    sayLine("已取消停止服务");
    return Error();
  }
  return StopTarnwickService();
}

Error runServiceMenu() {
  auto chosen = chooseFromMenu("启动/停止 Tarnwick (可输入序号或使用方向键)", {"启动 Tarnwick 服务", "停止 Tarnwick 服务", "返回"});
  if (!chosen) return chosen.error();
  switch (*chosen) {
    case 0: return runStartService();
    case 1: return runStopService();
    // The back entry and any other index return nil, which sends the caller back to the main loop.
    default: return Error();
  }
}

Error RunInstallerMenu(const std::string& versionURL) {
  sayLine("Tarnwick 安装器");
  for (;;) {
    auto chosen = chooseFromMenu("请选择操作 (可输入序号或使用方向键)",
                                 {"安装/更新 Tarnwick", "卸载 Tarnwick", "将 tarnwick 设置为默认镜像源",
                                  "启动/停止 Tarnwick", "退出"});
    if (!chosen) return chosen.error();
    switch (*chosen) {
      case 0: {
        InstallOptions opts;
        // The version URL reaches only the install entry; the other entries run with their own
        // defaults.
        opts.VersionURL = versionURL;
        return installTarnwick(signals::commandContext(), opts);
      }
      case 1: return uninstallTarnwick(signals::commandContext(), UninstallOptions{});
      case 2: return runSetDefaultMirror();
      case 3:
        // The submenu's error ends the installer; on success the main menu is shown again.
        if (Error err = runServiceMenu()) return err;
        continue;
      default:
        sayLine("已退出安装器");
        return Error();
    }
  }
}

}  // namespace tw
