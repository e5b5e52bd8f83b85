/*
 * Locates, writes, reads and removes the installed service's service.json. The path comes from the
 * installedServiceConfigPath hook; the reader and the remover first check it against the
 * shared-temp rules and treat a check that answers false like an absent file, while the writer
 * creates the folder under the same rules. On OpenWrt reading goes to the router package's
 * configuration instead. The hooks defined here default to functions of this file.
 */
#include "app/service/service_config.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "app/service/openwrt.h"
#include "app/service/shared_temp.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/json_decode.h"
#include "platform/strings.h"

namespace tw {
namespace {

// PROGRAMDATA as it stands, else the system temporary directory.
std::string serviceBaseDir() {
  // An empty PROGRAMDATA counts as unset; a set value is used untrimmed.
  const char* programData = std::getenv("PROGRAMDATA");
  if (programData && *programData) return programData;
  return fs::tempDir();
}

}  // namespace

Expected<std::string> defaultInstalledServiceConfigPath() {
  return fs::joinPath(fs::joinPath(serviceBaseDir(), "Tarnwick"), "service.json");
}

Expected<std::string> defaultInstallDir() {
  return fs::joinPath(fs::joinPath(serviceBaseDir(), "Tarnwick"), "bin");
}

std::string normalizeAddr(const std::string& input) {
  std::string addr = trimSpace(input);
  if (!addr.empty() && addr.find(':') == std::string::npos) return ":" + addr;
  return addr;
}

std::string defaultCacheDirPath() { return fs::joinPath(fs::tempDir(), "tarnwick"); }

std::function<std::string()> defaultCacheDirFunc = defaultCacheDirPath;

std::function<Expected<std::string>()> installedServiceConfigPath = defaultInstalledServiceConfigPath;
std::function<serviceConfigResult()> loadInstalledServiceConfig = readInstalledServiceConfig;
std::function<bool()> isOpenWrtPlatform = detectOpenWrtPlatform;

// The schema is fixed at 1, the only value readInstalledServiceConfig accepts; the cache path is
// written without normalization.
std::string encodeInstalledServiceConfig(const userConfig& cfg) {
  json::Value doc = json::Value::object();
  doc.set("schema_version", 1);
  doc.set("listen", normalizeAddr(cfg.ListenPort));
  doc.set("admin", normalizeAddr(cfg.AdminPort));
  doc.set("cache_path", cfg.CachePath);
  json::EncodeOptions options;
  options.indent = true;
  return json::encode(doc, options) + "\n";
}

Error saveInstalledServiceConfig(const userConfig& cfg) {
  auto path = installedServiceConfigPath();
  if (!path) return errorf("获取服务配置路径失败: %w", path.error());
  std::string data = encodeInstalledServiceConfig(cfg);
  std::string dir = fs::dirName(*path);
  // The folder is created under the shared-temp rules before any file is made in it.
  if (Error err = makeSharedTempDirs(dir, sharedTempPlace::serviceFolder))
    return sharedTempFailure(err, "拒绝写入不可信的服务配置目录", "创建服务配置目录失败");

  // The temporary file sits in the target folder, so the later rename stays within one directory.
  auto tmp = fs::createTempFile(dir, ".service-", ".json");
  if (!tmp) return errorf("创建临时服务配置失败: %w", tmp.error());
  // Setting the mode on the descriptor gives 0644 whatever the process umask would have produced.
  if (::fchmod(tmp->fd(), 0644) != 0) {
    return errorf("设置服务配置权限失败: %w", fs::pathError("chmod", tmp->path(), errno));
  }
  // Data is written and the file closed before the old configuration is touched, so a failure here
  // leaves the old file in place.
  if (Error err = tmp->write(data)) return errorf("写入服务配置失败: %w", err);
  if (Error err = tmp->close()) return errorf("关闭服务配置失败: %w", err);
  // ENOENT means there was no earlier configuration, as on a first save.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return errorf("替换服务配置失败: %w", fs::pathError("remove", *path, errno));
  }
  if (::rename(tmp->path().c_str(), path->c_str()) != 0) {
    return errorf("保存服务配置失败: %w", fs::pathError("rename", tmp->path() + " " + *path, errno));
  }
  (void)tmp->release();  // renamed into place: nothing left to remove
  return Error();
}

// On a router the router package's reader answers and nothing below runs.
serviceConfigResult readInstalledServiceConfig() {
  if (isOpenWrtPlatform()) return readOpenWrtServiceConfig();
  serviceConfigResult result;
  auto path = installedServiceConfigPath();
  if (!path) {
    result.Err = errorf("获取服务配置路径失败: %w", path.error());
    return result;
  }
  auto trusted = checkSharedTempPath(*path, sharedTempPlace::serviceFolder);
  if (!trusted) {
    result.Err = sharedTempFailure(trusted.error(), "拒绝使用不可信的服务配置", "读取服务配置失败");
    return result;
  }
  if (!*trusted) return result;
  // At most serviceConfigFileLimit bytes are read; a missing file is the no-installation result,
  // not an error.
  auto data = fs::readRegularFile(*path, serviceConfigFileLimit);
  if (!data) {
    if (isError(data.error(), fs::errNotExist())) return result;
    result.Err = errorf("读取服务配置失败: %w", data.error());
    return result;
  }
  // Found is set once a file has been read, so parse and schema errors come back with Found true
  // and an error, e.g. {"schema_version":2} gives "不支持的服务配置版本: 2".
  result.Found = true;
  int schema = 0;
  std::string listen, admin, cachePath;
  Error err;
  auto doc = json::parseDocument(*data);
  if (!doc) {
    err = doc.error();
  } else {
    // Lenient decoding ignores unknown members; absent fields keep their empty values.
    json::ObjectDecoder d(*doc, "installedServiceConfigFile", json::Lenient);
    d.field("schema_version", &schema).field("listen", &listen).field("admin", &admin).field("cache_path", &cachePath);
    err = d.finish();
  }
  if (err) {
    result.Err = errorf("解析服务配置失败: %w", err);
    return result;
  }
  if (schema != 1) {
    result.Err = errorf("不支持的服务配置版本: %d", schema);
    return result;
  }
  result.Config = userConfig{listen, admin, cachePath};
  return result;
}

Error removeInstalledServiceConfig() {
  auto path = installedServiceConfigPath();
  if (!path) return errorf("获取服务配置路径失败: %w", path.error());
  auto trusted = checkSharedTempPath(*path, sharedTempPlace::serviceFolder);
  if (!trusted) return sharedTempFailure(trusted.error(), "拒绝删除不可信的服务配置", "删除服务配置失败");
  // A check that answers false is success with nothing removed.
  if (!*trusted) return Error();
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return errorf("删除服务配置失败: %w", fs::pathError("remove", *path, errno));
  }
  return Error();
}

}  // namespace tw
