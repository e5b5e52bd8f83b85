/*
 * Detects an OpenWrt router by a marker file and drives the router package through external
 * programs started via openWrtRunner: ubus for the procd state, the init script for start, stop
 * and restart, and uci for the configuration. Status first checks that the init script exists. It
 * then calls `ubus call service list` with a JSON filter naming the service and reads the answer
 * as a map of services, each holding a map of instances. Configuration reading asks for the whole
 * UCI section first, then reads enabled, port, adminport and cache in that order, and stops at the
 * first error.
 */
#include "app/service/openwrt.h"

#include <sys/stat.h>

#include "app/core/error_codes.h"
#include "app/core/errors.h"
#include "app/service/command_runner.h"
#include "platform/format.h"
#include "platform/json.h"
#include "platform/json_decode.h"
#include "platform/signals.h"
#include "platform/strconv.h"
#include "platform/strings.h"

namespace tw {

// Both detection and the init-script check in status go through this replaceable function. Any
// entry that stat succeeds on counts as present, and any stat failure counts as absent, whatever
// errno says.
std::function<bool(const std::string&)> openWrtMarkerExists = [](const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
};

bool detectOpenWrtPlatform() { return openWrtMarkerExists(openWrtReleaseMarker); }

namespace {

// The objects of a map value: an object, or null for an empty map.
Error expectMap(const json::Value& v, const char* goType) {
  // A JSON null is accepted where a map is expected, so it decodes as an empty map instead of
  // failing.
  if (v.isObject() || v.isNull()) return Error();
  return errorf("json: cannot unmarshal %s into Go value of type %s", json::valueName(v), goType);
}

// The member the record field "instances" takes: as every member whose key
// matches ignoring letter case goes to that field, the last one.
const json::Value* instancesMember(const json::Value& service) {
  const json::Value* folded = nullptr;
  for (const auto& member : service.members()) {
    // There is no break, so later matches overwrite earlier ones: with keys "instances" then
    // "INSTANCES", the second one is used.
    if (equalFold(member.first, "instances")) folded = &member.second;
  }
  return folded;
}

// ubus answers {"orbfenbooster": {"instances": {"NAME": {"running": true}}}}.
Expected<bool> anyProcdInstanceRunning(const std::string& output) {
  auto doc = json::parseDocument(output);
  if (!doc) return doc.error();
  // A null top level has no members, so found stays false and the status is stopped.
  if (Error err = expectMap(*doc, "map[string]procdService")) return err;
  bool running = false;
  bool found = false;
  for (const auto& [name, service] : doc->members()) {
    if (Error err = expectMap(service, "procdService")) return err;
    // A null service has no members and is skipped like a service without instances.
    const json::Value* instances = service.isObject() ? instancesMember(service) : nullptr;
    if (!instances) continue;
    if (Error err = expectMap(*instances, "map[string]procdInstance")) return err;
    bool serviceRunning = false;
    for (const auto& member : instances->members()) {
      bool flag = false;
      // flag starts false, so an instance counts as running only when the decoder sets its running
      // field to true.
      json::ObjectDecoder d(member.second, "procdInstance", json::Lenient);
      d.field("running", &flag);
      if (Error err = d.finish()) return err;
      // One running instance is enough: {"a":{"running":false},"b":{"running":true}} makes the
      // service running.
      serviceRunning = serviceRunning || flag;
    }
    // Services under other names are still decoded, so a malformed one fails the whole answer, but
    // their state is ignored.
    if (name == openWrtServiceName) {
      // A repeated key keeps only its last value, as a map does.
      found = true;
      running = serviceRunning;
    }
  }
  // An answer without our service, such as {}, gives false, which the caller reports as stopped.
  return found && running;
}

}  // namespace

Error errOpenWrtPackageManaged() {
  // The function-local static is built once, so every call returns the same Error, and callers can
  // compare a wrapped cause against it.
  static const Error e = newError("OpenWrt Tarnwick is managed by opkg/Orbfen");
  return e;
}

Error openWrtPackageManagedError(const std::string& action) {
  // The coded error carries errOpenWrtPackageManaged as its cause.
  return newCodedError(
      errorcode::openwrtPackageManaged,
      format("OPENWRT_PACKAGE_MANAGED: OpenWrt 上不能通过 tw-cli %s Tarnwick；next action: use opkg/Orbfen", action),
      errOpenWrtPackageManaged());
}

Expected<serviceStatus> openWrtTarnwickServiceStatus() {
  // Without the init script, ubus is never asked and the not-installed error is returned.
  if (!openWrtMarkerExists(openWrtInitScript)) {
    return newCodedError(errorcode::tarnwickServiceNotInstalled, "服务未安装", errServiceNotInstalled());
  }
  std::string output;
  // With the constant name, the query is {"name":"orbfenbooster"}.
  std::string query = format("{\"name\":\"%s\"}", openWrtServiceName);
  if (Error err = openWrtRunner->Output(signals::commandContext(), "ubus", {"call", "service", "list", query}, &output)) {
    return errorf("查询 OpenWrt Tarnwick procd 状态失败: %w", err);
  }
  auto running = anyProcdInstanceRunning(output);
  if (!running) return errorf("解析 OpenWrt Tarnwick procd 状态失败: %w", running.error());
  // A ubus or parse failure returns an error above, never stopped.
  return *running ? serviceStatus::running : serviceStatus::stopped;
}

Error runOpenWrtServiceAction(const std::string& action, const std::string& label) {
  if (Error err = openWrtRunner->Run(signals::commandContext(), openWrtInitScript, {action})) {
    return errorf("%s OpenWrt Tarnwick 服务失败: %w", label, err);
  }
  return Error();
}

Expected<std::string> readOpenWrtUCIValue(const Context& ctx, const std::string& option, const std::string& fallback) {
  std::string output;
  Error err = openWrtRunner->Output(ctx, "uci", {"-q", "get", std::string(openWrtUCISection) + "." + option}, &output);
  if (err) {
    // uci -q exits with status 1 for an unset option, which yields the fallback. Any other exit
    // status, or a failure to start uci, is an error.
    if (commandErrorExitCode(err) == 1) return fallback;
    return errorf("读取 OpenWrt Tarnwick UCI 字段 %s 失败: %w", option, err);
  }
  // Trimming drops the line feed that uci prints after the value.
  return trimSpace(output);
}

Expected<std::string> readOpenWrtUCIPort(const Context& ctx, const std::string& option, const std::string& fallback) {
  auto value = readOpenWrtUCIValue(ctx, option, fallback);
  if (!value) return value.error();
  std::int64_t port = 0;
  // The value must parse as a base-10 64-bit integer within 1..65535: "0", "70000" and "http"
  // fail.
  if (parseInt(*value, 10, 64, &port) != NumError::None || port < 1 || port > 65535) {
    return errorf("无效的 OpenWrt Tarnwick %s 端口 %q", option, *value);
  }
  // The value is rewritten from the parsed number, so "05443" comes back as "5443".
  return std::to_string(port);
}

serviceConfigResult readOpenWrtServiceConfig() {
  Context ctx = signals::commandContext();
  serviceConfigResult result;
  // Found is set before any query, so every result, including an error, reports the section as
  // asked for.
  result.Found = true;
  // The output is discarded because this only checks that the section exists. Unlike option reads,
  // exit status 1 here is an error.
  if (Error err = openWrtRunner->Output(ctx, "uci", {"-q", "get", openWrtUCISection}, nullptr)) {
    result.Err = errorf("读取 OpenWrt Tarnwick UCI 配置节失败: %w", err);
    return result;
  }
  auto enabled = readOpenWrtUCIValue(ctx, "enabled", "0");
  if (!enabled) {
    result.Err = enabled.error();
    return result;
  }
  // Only the literal "0" or "1" is accepted; "true" or "yes" fail. The value is checked but not
  // stored in Config.
  if (*enabled != "0" && *enabled != "1") {
    result.Err = errorf("无效的 OpenWrt Tarnwick enabled 值 %q", *enabled);
    return result;
  }
  auto port = readOpenWrtUCIPort(ctx, "port", "5443");
  if (!port) {
    result.Err = port.error();
    return result;
  }
  auto adminPort = readOpenWrtUCIPort(ctx, "adminport", "5003");
  if (!adminPort) {
    result.Err = adminPort.error();
    return result;
  }
  // The cache option defaults to empty and is not validated.
  auto cache = readOpenWrtUCIValue(ctx, "cache", "");
  if (!cache) {
    result.Err = cache.error();
    return result;
  }
  result.Config = userConfig{*port, *adminPort, *cache};
  return result;
}

}  // namespace tw
