/*
 * Sets Docker's registry-mirrors in daemon.json to the local Docker Hub mirror, interactively.
 * runSetDefaultMirror finds the file among the candidate paths, offering to create the first one
 * when none exists. It opens the file through openDockerDaemonConfig, so the read and the later
 * replace use the same held folder and entry name. It reads the file as a JSON object, asks for
 * confirmation, sets the one key and writes the whole document back atomically with the old owner
 * and mode. An optional service restart and a "docker info" check follow, and failures of these
 * two steps are only printed.
 */
#include "app/service/docker_daemon.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/core/mirror_registries.h"
#include "app/core/output.h"
#include "app/service/permission_error.h"
#include "app/service/prompt.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/json_decode.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"

namespace tw {

// findDockerDaemonConfig always calls through this variable, so replacing it changes every lookup.
std::function<Expected<std::vector<std::string>>()> dockerDaemonConfigCandidates = defaultDockerDaemonConfigCandidates;

namespace {

// A daemon configuration is a few kilobytes; anything past this is refused.
constexpr size_t daemonConfigReadLimit = 16 << 20;

// Links followed from a candidate to its file, as many as a path may hold.
constexpr int maxDaemonConfigLinks = 40;

// The configuration is read as a generic table and written back from it:
// every number becomes a double and every object has its keys in ascending
// byte order. The copy is changed in place, the values still to visit on a
// list of their own (an object's members are sorted before their addresses
// are taken).
json::Value asDecodedByGo(const json::Value& config) {
  // The walk changes a copy, so the caller's value keeps its number types and member order.
  json::Value out = config;
  // An explicit stack replaces recursion, so nesting depth does not grow the call stack.
  std::vector<json::Value*> pending{&out};
  while (!pending.empty()) {
    json::Value* v = pending.back();
    pending.pop_back();
    if (v->isNumber()) {
      *v = json::Value(v->asDouble());
    } else if (v->isArray()) {
      for (auto& item : v->items()) pending.push_back(&item);
    } else if (v->isObject()) {
      // Members with equal keys keep their read order. std::string comparison goes byte by byte,
      // so "B" sorts before "a".
      std::stable_sort(v->members().begin(), v->members().end(),
                       [](const json::Value::Member& a, const json::Value::Member& b) { return a.first < b.first; });
      for (auto& member : v->members()) pending.push_back(&member.second);
    }
  }
  return out;
}

}  // namespace

std::string dockerDaemonMirrorURL() {
  return std::string("https://") + dockerHubMirrorRegistryHost + ":" + mirrorRegistryPort;
}

std::string configNotFoundError::text() const {
  // Every candidate is listed, joined with ", ", so the user sees each place that was checked, in
  // order.
  return "未找到 docker daemon 配置文件，请在以下常见位置创建: " + join(Candidates, ", ");
}

Expected<std::vector<std::string>> defaultDockerDaemonConfigCandidates() {
  auto base = dockerProgramDataDir();
  if (!base) return base.error();
  std::string docker = fs::joinPath(*base, "docker");
  return std::vector<std::string>{fs::joinPath(fs::joinPath(docker, "config"), "daemon.json"),
                                  fs::joinPath(docker, "daemon.json")};
}

Expected<std::string> findDockerDaemonConfig() {
  auto candidates = dockerDaemonConfigCandidates();
  if (!candidates) return candidates.error();
  // The first path that stat succeeds on is used. A candidate that fails for another reason, such
  // as ENOENT, is skipped. A permission error stops the search instead of falling through to a
  // later candidate.
  for (const auto& path : *candidates) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return path;
    if (errno == EACCES || errno == EPERM) return errorf("无法访问 docker daemon 配置文件: %s%s", path, permissionHint);
  }
  // A typed error lets runSetDefaultMirror recognise it with findError and offer creation from the
  // same list. An empty candidate list also ends here, with no paths.
  return Error(std::make_shared<configNotFoundError>(*candidates));
}

Expected<std::string> createDockerDaemonConfig(const std::vector<std::string>& candidates) {
  // This is reached when the candidate list was empty, for example through the not-found error
  // above.
  if (candidates.empty()) return newError("创建配置文件失败: no candidate path");
  const std::string& path = candidates.front();
  // Missing parent folders are made with mode 0755. With the default list that is docker/config
  // for docker/config/daemon.json.
  if (Error err = fs::mkdirAll(fs::dirName(path), 0755)) return withPermissionHint("创建配置目录失败", err);
  // Mode 0644; a file or a link already there is replaced, never written through.
  if (Error err = fs::writeFileAtomic(path, "{}\n")) return withPermissionHint("创建配置文件失败", err);
  sayLine(format("已创建 docker daemon 配置文件: %s", path));
  return path;
}

Expected<dockerDaemonConfigFile> openDockerDaemonConfig(const std::string& path) {
  auto failed = [](const Error& err) { return withPermissionHint("读取 docker daemon 配置失败", err); };
  // at walks the chain of links, while path stays as named for the result and for the ELOOP error.
  std::string at = path;
  for (int links = 0;; ++links) {
    auto folder = fs::Folder::open(fs::dirName(at));
    if (!folder) return failed(folder.error());
    const std::string name = fs::baseName(at);
    // The entry itself, a link not followed: the link judged is the one read.
    UniqueFd entry(::openat(folder->fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.valid()) return failed(fs::pathError("open", at, errno));
    struct stat st;
    if (::fstat(entry.get(), &st) != 0) return failed(fs::pathError("stat", at, errno));
    // The loop stops at the first entry that is not a link. The returned folder and name belong to
    // that final entry, and path stays as the user gave it.
    if (!S_ISLNK(st.st_mode)) return dockerDaemonConfigFile{path, std::move(*folder), name};
    // The limit is checked only when one more link would be followed. With a limit of 40, the 41st
    // link in a chain fails with ELOOP.
    if (links >= maxDaemonConfigLinks) return failed(fs::pathError("open", path, ELOOP));
    // Another user's link would send the edit to a file of their choosing;
    // it is refused, as the kernel's protected_symlinks refuses one in a
    // shared folder.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
      return failed(newError(format("%q is a symbolic link owned by uid %d, not by root or the current user (uid %d)",
                                    at, static_cast<unsigned long>(st.st_uid),
                                    static_cast<unsigned long>(::geteuid()))));
    }
    char target[PATH_MAX];
    // An empty path reads the link that the O_PATH descriptor itself names, so the target comes
    // from the entry whose owner was just checked.
    ssize_t n = ::readlinkat(entry.get(), "", target, sizeof target);
    if (n < 0) return failed(fs::pathError("readlink", at, errno));
    // A result that fills the whole buffer may be cut short, so it is treated as too long.
    // readlink adds no terminator, hence the explicit length.
    if (static_cast<size_t>(n) >= sizeof target) return failed(fs::pathError("readlink", at, ENAMETOOLONG));
    std::string next(target, static_cast<size_t>(n));
    // A relative target is joined onto the folder holding the link, not the current directory. For
    // example, "../conf.json" from docker/daemon.json is looked up from docker.
    at = !next.empty() && next.front() == '/' ? next : fs::joinPath(folder->path(), next);
  }
}

Expected<json::Value> readDockerDaemonConfig(const dockerDaemonConfigFile& file) {
  // The 16 MiB cap applies to this read, which goes through the held folder and name and not
  // through the path.
  auto content = fs::readRegularFile(file.folder, file.name, daemonConfigReadLimit);
  if (!content) return withPermissionHint("读取 docker daemon 配置失败", content.error());
  // Content that is only white space counts as an empty file, giving an empty object to add the
  // key to.
  if (trimSpace(*content).empty()) return json::Value::object();
  auto doc = json::parseDocument(*content);
  if (!doc) return errorf("解析 docker daemon 配置失败: %w", doc.error());
  // The literal null holds no settings: it is edited like an empty file.
  if (doc->isNull()) return json::Value::object();
  if (!doc->isObject()) {
    // For any other top-level value, the decoder is built only for the error that finish()
    // reports.
    json::ObjectDecoder d(*doc, "map[string]interface {}", json::Lenient);
    return errorf("解析 docker daemon 配置失败: %w", d.finish());
  }
  return *doc;
}

std::string encodeDockerDaemonConfig(const json::Value& config) {
  json::EncodeOptions options;
  options.indent = true;
  // HTML escaping is on here, unlike the doctor report's JSON.
  options.escapeHTML = true;
  options.trailingNewline = true;
  return json::encode(asDecodedByGo(config), options);
}

Error writeDockerDaemonConfig(const dockerDaemonConfigFile& file, const json::Value& config) {
  std::string data = encodeDockerDaemonConfig(config);
  // The file as it stands now, in the folder it was read from; a link that
  // has taken its name since is not followed.
  const std::string shown = file.folder.pathOf(file.name);
  struct stat st;
  // A link now sitting at the name is examined itself rather than followed, and then fails the
  // regular-file test.
  if (::fstatat(file.folder.fd(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errorf("获取 docker daemon 配置文件信息失败: %w", fs::pathError("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return errorf("获取 docker daemon 配置文件信息失败: %w", wrapError(shown, fs::errNotRegular()));
  // The permission bits, including 07777's special bits, and the owner carry over. For example, a
  // root-owned 0600 file stays root-owned 0600.
  fs::ReplaceOptions replace{.mode = static_cast<unsigned>(st.st_mode & 07777),
                             .owner = fs::FileOwner{static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid)}};
  if (Error err = fs::writeFileAtomic(file.folder, file.name, data, replace)) {
    return withPermissionHint("写入 docker daemon 配置失败", err);
  }
  return Error();
}

Error runCommand(const std::string& name, const std::vector<std::string>& args) {
  // A program missing from PATH returns the lookup error before anything is started.
  auto path = proc::lookPath(name);
  if (!path) return path.error();
  proc::Command cmd;
  cmd.name = *path;
  cmd.args = args;
  cmd.input = proc::Command::Input::Null;
  // A restart of Docker half done is worse than one waited for.
  cmd.foreground = proc::Command::Foreground::Yes;
  return proc::run(signals::commandContext(), cmd);
}

Error verifyDockerMirror(const std::string& expected) {
  auto path = proc::lookPath("docker");
  if (!path) return newError("未找到 docker 命令");
  // Standard output and standard error share one buffer, so a failure message shows whatever
  // docker printed. The run's own error is replaced by that text.
  BufferWriter combined;
  proc::Command cmd;
  cmd.name = *path;
  cmd.args = {"info", "--format", "{{json .RegistryConfig.Mirrors}}"};
  cmd.input = proc::Command::Input::Null;
  cmd.out = proc::Output{proc::Output::Mode::ToWriter, &combined};
  cmd.err = proc::Output{proc::Output::Mode::ToWriter, &combined};
  if (proc::run(signals::commandContext(), cmd)) return errorf("执行 docker info 失败: %s", trimSpace(combined.str()));
  std::string output = trimSpace(combined.str());
  // An empty reply and the literal null both mean no mirrors are configured.
  if (output.empty() || output == "null") return newError("未获取到镜像配置");
  // This is a substring test: the expected URL anywhere in the printed list passes, so extra
  // mirrors do not fail the check.
  if (!contains(output, expected)) return errorf("镜像配置未包含预期地址: %s", expected);
  sayLine("已确认镜像配置生效: " + output);
  return Error();
}

Error runSetDefaultMirror() {
  const std::string mirror = dockerDaemonMirrorURL();

  auto found = findDockerDaemonConfig();
  std::string path;
  if (found) {
    path = *found;
  } else {
    // Only the not-found case leads to the creation prompt. Any other error, such as a permission
    // error, is returned as is.
    auto* missing = findError<configNotFoundError>(found.error());
    if (!missing) return found.error();
    sayLine(missing->text());
    auto answer = promptForInput("是否自动创建配置文件? (y/n)", "n");
    if (!answer) return answer.error();
    // After toLower the answer must equal "y", so "yes" counts as a refusal.
    if (toLower(*answer) != "y") return newError("未创建 docker daemon 配置文件，操作已取消");
    auto created = createDockerDaemonConfig(missing->Candidates);
    if (!created) return created.error();
    sayLine("提示: 若配置路径不正确，可能导致镜像配置未生效，请根据实际 Docker 配置路径调整。");
    path = *created;
  }

  // A just-created file goes through the same opening and link checks as an existing one.
  auto file = openDockerDaemonConfig(path);
  if (!file) return file.error();
  auto config = readDockerDaemonConfig(*file);
  if (!config) return config.error();

  sayLine("即将修改 docker daemon 配置:");
  sayLine(format("配置文件: %s", path));
  sayLine(format("registry-mirrors => [%s]", mirror));
  auto proceed = promptForInput("确认继续修改? (y/n)", "y");
  if (!proceed) return proceed.error();
  if (toLower(*proceed) != "y") return newError("已取消修改 docker daemon 配置");

  // The new list holds only this one mirror, as the prompt above announced.
  json::Value mirrors = json::Value::array();
  mirrors.push(mirror);
  config->set("registry-mirrors", std::move(mirrors));
  if (Error err = writeDockerDaemonConfig(*file, *config)) return err;
  sayLine(format("已更新 docker daemon 配置: %s", path));
  sayLine("registry-mirrors 已设置为: " + mirror);

  auto restart = promptForInput("是否尝试重启 Docker 服务以生效配置? (y/n)", "y");
  if (!restart) return restart.error();
  if (toLower(*restart) == "y") {
    // A failed restart is printed but does not fail the command, because the configuration is
    // already written.
    if (Error err = runCommand("powershell", {"-Command", "Restart-Service -Name docker"})) {
      sayLine(format("无法自动重启 Docker 服务: %v", err));
      sayLine("请手动重启 Docker 服务使配置生效");
    } else {
      sayLine("Docker 服务已重启");
    }
  } else {
    sayLine("已跳过 Docker 服务重启");
  }

  // A failed check is only printed. The command returns success once the file is written.
  if (Error err = verifyDockerMirror(mirror)) sayLine(format("未能确认镜像配置是否生效: %v", err));
  return Error();
}

}  // namespace tw
