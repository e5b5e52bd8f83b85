/*
 * Decides whether an install must relaunch this executable with administrator rights and, if so,
 * builds and runs a PowerShell Start-Process -Verb RunAs command with "--elevated" appended.
 * maybeRunElevatedInstall filters out Docker mode and installs that need no elevation.
 * elevatedInstallArgs rebuilds the command line from the options, and
 * maybeRunElevatedInstallerAction checks whether this run is already the relaunch, asks for
 * confirmation and runs the command. Quoting nests two layers: each argument is first quoted for
 * the Windows command-line parser, then each result becomes a PowerShell single-quoted literal.
 * Every platform query goes through a replaceable hook.
 */
#include "app/service/elevation.h"

#include "app/core/command_display.h"
#include "app/core/output.h"
#include "app/service/command_runner.h"
#include "app/service/native/native_service.h"
#include "app/service/paths.h"
#include "app/service/prompt.h"
#include "platform/format.h"
#include "platform/process.h"
#include "platform/strings.h"

namespace tw {

std::function<bool()> nativeServiceInstallNeedsElevation = defaultNativeServiceInstallNeedsElevation;
std::function<bool()> alreadyElevatedInstaller = defaultAlreadyElevatedInstaller;
std::function<bool()> canElevateInstaller = defaultCanElevateInstaller;
std::function<Expected<std::string>()> currentExecutable = currentExecutablePath;
std::function<Error(const Context&, const std::string&, const std::vector<std::string>&)> runElevatedCommand =
    runInteractiveCommand;

std::pair<bool, Error> maybeRunElevatedInstall(const Context& ctx, const InstallOptions& opts) {
  auto mode = effectiveServiceInstallMode(opts);
  // Docker mode never elevates; (false, nil) tells the caller to carry on installing in this
  // process.
  if (mode && *mode == serviceInstallModeDocker) return {false, Error()};
  if (!nativeServiceInstallNeedsElevation()) return {false, Error()};
  installerElevationRequest req;
  req.ActionLabel = "安装";
  req.Args = elevatedInstallArgs(opts);
  req.Elevated = opts.Elevated;
  req.Yes = opts.Yes;
  return maybeRunElevatedInstallerAction(ctx, req);
}

std::vector<std::string> elevatedInstallArgs(const InstallOptions& opts) {
  auto mode = effectiveServiceInstallMode(opts);
  // With no effective mode the relaunch gets auto and chooses again. A Listen of " :8443 " adds
  // "--listen :8443", while a blank value adds nothing.
  std::vector<std::string> args = {"service", "install", "--mode", mode ? *mode : serviceInstallModeAuto};
  auto add = [&](const char* flag, const std::string& value) {
    std::string trimmed = trimSpace(value);
    if (trimmed.empty()) return;
    args.push_back(flag);
    args.push_back(trimmed);
  };
  add("--version-url", opts.VersionURL);
  add("--cache-path", opts.CachePath);
  add("--listen", opts.Listen);
  add("--admin", opts.Admin);
  if (opts.Yes) args.push_back("--yes");
  // "--elevated" always comes last, so the relaunched run has Elevated set and returns at the
  // first check of maybeRunElevatedInstallerAction instead of relaunching again.
  args.push_back("--elevated");
  return args;
}

std::pair<bool, Error> maybeRunElevatedInstallerAction(const Context& ctx, const installerElevationRequest& req) {
  if (req.Elevated) return {false, Error()};
  if (alreadyElevatedInstaller()) return {false, Error()};
  std::string label = trimSpace(req.ActionLabel);
  if (label.empty()) label = "执行";

  // From here every outcome is handled=true, so the caller stops rather than trying the install
  // without rights.
  auto executable = currentExecutable();
  if (!executable) return {true, errorf("获取当前可执行文件路径失败: %w", executable.error())};
  if (!canElevateInstaller()) {
    return {true, cannotElevateInstallerError(label, "当前系统不支持自动提权", *executable, req.Args)};
  }
  elevatedCommand command = elevatedInstallerCommand(*executable, req.Args);
  if (auto found = findExecutable(command.Name); !found) {
    return {true, cannotElevateInstallerError(label, format("未找到 %s 命令", command.Name), *executable, req.Args)};
  }

  if (!req.Yes) {
    (void)cliErrorOutput->write(format("%s Tarnwick 需要管理员权限。\n", label));
    auto answer = promptForInput(format("是否使用管理员权限继续%s? (y/n)", label), "y");
    if (!answer) return {true, answer.error()};
    // Only a reply of y or yes continues, ignoring case and surrounding blanks; any other reply
    // cancels with an error.
    std::string reply = toLower(trimSpace(*answer));
    if (reply != "y" && reply != "yes") return {true, newError(label + "已取消")};
  }

  (void)cliErrorOutput->write(format("正在通过 %s 继续%s Tarnwick。\n", command.Label, label));
  if (Error err = runElevatedCommand(ctx, command.Name, command.Args)) {
    return {true, errorf("%s %s Tarnwick 失败: %w", command.Label, label, err)};
  }
  return {true, Error()};
}

std::string powershellLiteral(const std::string& value) {
  // U+2018 to U+201B are E2 80 98 to E2 80 9B in UTF-8.
  std::string out = "'";
  for (size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    // A plain apostrophe is doubled, as a PowerShell single-quoted string requires.
    if (c == '\'') {
      out += "''";
      continue;
    }
    // A typographic single quote is three UTF-8 bytes, which are copied twice and skipped
    // together. The i + 2 bound leaves a truncated sequence at the end as plain bytes.
    if (c == 0xE2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80) {
      unsigned char last = static_cast<unsigned char>(value[i + 2]);
      if (last >= 0x98 && last <= 0x9B) {
        std::string quote = value.substr(i, 3);
        out += quote + quote;
        i += 2;
        continue;
      }
    }
    out += value[i];
  }
  out += "'";
  return out;
}

std::string powershellArray(const std::vector<std::string>& values) {
  std::vector<std::string> literals;
  for (const std::string& v : values) literals.push_back(powershellLiteral(v));
  return "@(" + join(literals, ",") + ")";
}

std::string windowsCommandLineArg(const std::string& value) {
  if (value.empty()) return "\"\"";
  bool blank = value.find_first_of(" \t") != std::string::npos;
  bool escapes = value.find_first_of("\"\\") != std::string::npos;
  // An argument with no blank and nothing to escape is returned unchanged, e.g. "--yes".
  if (!blank && !escapes) return value;
  if (!escapes) return "\"" + value + "\"";
  // When escaping is needed, each quote gets the backslashes before it doubled plus one more: a\"b
  // becomes a\\\"b. Backslashes not followed by a quote stay single, and without a blank no
  // surrounding quotes are added.
  std::string out = blank ? "\"" : "";
  size_t backslashes = 0;
  for (char c : value) {
    if (c == '\\') {
      ++backslashes;
    } else {
      if (c == '"') out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out += c;
  }
  if (blank) {
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

elevatedCommand elevatedInstallerCommand(const std::string& executable, const std::vector<std::string>& args) {
  std::vector<std::string> commandLine;
  for (const std::string& arg : args) commandLine.push_back(windowsCommandLineArg(arg));
  // -PassThru and the exit line carry the elevated program's status back;
  // -ErrorAction Stop makes a refused elevation a failure of PowerShell.
  std::string script = format(
      "$p = Start-Process -FilePath %s -ArgumentList %s -Verb RunAs -Wait -PassThru -ErrorAction Stop; exit $p.ExitCode",
      powershellLiteral(executable), powershellArray(commandLine));
  // PowerShell runs without profiles and with the execution policy bypassed; the label only names
  // the mechanism in messages.
  return {"powershell", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", script}, "Windows UAC"};
}

std::string installerCommandLine(const std::string& executable, const std::vector<std::string>& args) {
  std::vector<std::string> words = {executable};
  words.insert(words.end(), args.begin(), args.end());
  return commandDisplay(words);
}

Error cannotElevateInstallerError(const std::string& actionLabel, const std::string& reason,
                                  const std::string& executable, const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  for (const std::string& arg : args) {
    // "--elevated" is dropped so the command shown for a manual rerun is what the user would type
    // themselves.
    if (arg != "--elevated") kept.push_back(arg);
  }
  return errorf("无法自动提权%s Tarnwick：%s。请使用超级用户或管理员身份重新运行该命令: %s", actionLabel, reason,
                installerCommandLine(executable, kept));
}

Error runInteractiveCommand(const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
  auto path = proc::lookPath(name);
  if (!path) return path.error();
  proc::Command cmd;
  cmd.name = *path;
  cmd.args = args;
  // The child reads this process's standard input.
  cmd.input = proc::Command::Input::Inherit;
  // The elevated run is the command itself now: the signals are its own.
  cmd.foreground = proc::Command::Foreground::Yes;
  return proc::run(ctx, cmd);
}

}  // namespace tw
