// Docker's configuration folder on this platform: only where PROGRAMDATA
// names one. Without it the Windows fallback names no folder of this
// system, so nothing is looked up, read or made in its stead.
#include <cstdlib>

#include "app/service/docker_daemon.h"

namespace tw {

Expected<std::string> dockerProgramDataDir() {
  const char* programData = std::getenv("PROGRAMDATA");
  if (programData && *programData) return std::string(programData);
  return newError(
      "未找到 docker daemon 配置文件: 未设置 PROGRAMDATA，请将 PROGRAMDATA 设为 docker/config/daemon.json 或 "
      "docker/daemon.json 所在的目录");
}

}  // namespace tw
