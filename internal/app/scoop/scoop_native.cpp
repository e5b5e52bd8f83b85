// The native hand-over of the payload workflow: `scoop` runs with its own
// standard streams and a private configuration directory, so it reads only
// the three settings written here and never the user's Scoop configuration.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "app/scoop/scoop_workflow.h"
#include "app/tools/tool_command.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/host_path.h"
#include "platform/json.h"
#include "platform/process.h"

namespace tw {
namespace {

// Local time as RFC 3339 with up to nine fractional digits (trailing zeros
// dropped) and the zone offset, "Z" for UTC.
std::string rfc3339Nano(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  if (nanos < 0) {
    nanos += 1000000000;
    seconds -= std::chrono::seconds(1);
  }
  const std::time_t t = std::time_t(seconds.count());
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = stamp;
  if (nanos != 0) {
    char fraction[24];
    std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
    std::string f = fraction;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out + zone;
}

}  // namespace

std::vector<std::string> nativeScoopArgs(const scoopWorkflowOptions& opts) {
  if (opts.Operation == "update") return {"update", opts.Target.substr(opts.Target.find('/') + 1)};
  std::vector<std::string> args = {opts.Operation, opts.Target, "--arch", opts.Architecture};
  if (opts.Operation == "install" || opts.Operation == "download") args.push_back("--no-update-scoop");
  return args;
}

Expected<std::string> nativeScoopConfig(std::chrono::system_clock::time_point now) {
  json::Value doc = json::Value::object();
  doc.set("last_update", rfc3339Nano(now));
  doc.set("no_junction", true);
  doc.set("use_lessmsi", true);
  return json::encode(doc);
}

Error executeNativeScoop(const Context& ctx, const scoopWorkflowOptions& opts) {
  auto dir = fs::makeTempDir("", "tw-cli-scoop-native-");
  if (!dir) return errorf("create isolated Scoop config: %w", dir.error());
  const std::string configDir = hostpath::join(dir->path(), "scoop");
  if (::mkdir(configDir.c_str(), 0700) != 0)
    return errorf("create isolated Scoop config: %w", fs::pathError("mkdir", configDir, errno));
  auto config = nativeScoopConfig(std::chrono::system_clock::now());
  if (!config) return errorf("encode isolated Scoop config: %w", config.error());
  if (Error err = fs::writeFile(hostpath::join(configDir, "config.json"), *config, 0600))
    return errorf("write isolated Scoop config: %w", err);

  proc::Command cmd;
  cmd.name = "scoop";
  cmd.args = nativeScoopArgs(opts);
  cmd.env = mergeToolEnvironment(proc::environment(), {{"XDG_CONFIG_HOME", dir->path()}});
  // Scoop extracts and links as it goes: it gets a signal to end by, never
  // a kill, and the command stops only once it has ended.
  cmd.foreground = proc::Command::Foreground::Yes;
  Error runErr = proc::run(ctx, cmd);
  Error removeErr = dir->remove();
  if (runErr) return errorf("scoop %s %s: %w", opts.Operation, opts.Target, runErr);
  if (removeErr) return errorf("remove isolated Scoop config: %w", removeErr);
  return Error();
}

}  // namespace tw
