/*
 * Installs the service as a Docker Compose project when the system service is unavailable. The
 * flow starts from the options, goes through optional port questions and a confirmation, and
 * reaches installTarnwickDockerCompose. That function probes the compose program, renders the
 * file, writes it into the per-user directory, pulls the image and starts the project; the health
 * wait and the summary follow. renderTarnwickDockerCompose and dockerComposePortMapping turn
 * configured addresses into port entries and container ports. The compose deployment readers later
 * parse this same text back, so the rendered line layout must stay in step with those parsers.
 */
#include "app/service/compose/compose_install.h"

#include "app/core/mirror_registries.h"
#include "app/core/output.h"
#include "app/service/compose/compose_program.h"
#include "app/service/health.h"
#include "app/service/install.h"
#include "app/service/prompt.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/netaddr.h"
#include "platform/strings.h"

namespace tw {
Error installDockerComposeFallbackFromOptions(const Context& ctx, const InstallOptions& opts, const Error& reason) {
  userConfig cfg = userConfigFromInstallOptions(opts);
  // With Yes, the defaults pass through unchanged and alreadyConfirmed is true, so no question is
  // asked at all.
  if (!opts.Yes) {
    auto answers = collectDockerComposeConfigWithDefaults(cfg);
    if (!answers) return answers.error();
    cfg = *answers;
  }
  return installDockerComposeFallbackWithConfig(ctx, cfg, opts.Yes, reason);
}

Expected<userConfig> collectDockerComposeConfigWithDefaults(const userConfig& defaults) {
  auto listen = promptForInput("监听端口", defaults.ListenPort);
  if (!listen) return listen.error();
  auto admin = promptForInput("管理面板端口", defaults.AdminPort);
  if (!admin) return admin.error();
  // The cache path is carried over as given; the installation only prints a notice about it later.
  return userConfig{*listen, *admin, defaults.CachePath};
}

Error installDockerComposeFallbackWithConfig(const Context& ctx, const userConfig& cfg, bool alreadyConfirmed,
                                             const Error& reason) {
  sayLine("");
  sayLine("=== Docker Compose 安装 ===");
  sayLine(format("系统服务不可用，将使用 Docker Compose 安装 Tarnwick: %v", reason));
  if (!alreadyConfirmed) {
    auto answer = promptForInput("确认使用 Docker Compose 安装? (y/n)", "y");
    if (!answer) return answer.error();
    // After trimming and lower-casing, anything other than y cancels the installation.
    if (toLower(trimSpace(*answer)) != "y") return newError("安装已取消");
  }
  // Data lives in the named volumes, so a configured cache path has no effect beyond this notice.
  if (std::string cache = trimSpace(cfg.CachePath); !cache.empty()) {
    sayLine(format("提示: Docker Compose 安装使用 Docker named volumes，忽略缓存路径配置: %s", cache));
  }
  auto deployment = installTarnwickDockerCompose(ctx, cfg);
  if (!deployment) return deployment.error();
  // The health wait uses targets derived from cfg, not targets parsed back from the written file.
  if (Error err = WaitForTarnwickHealthyWithTargets(ctx, readinessWaitLimit, healthCheckTargetsForConfig(cfg))) {
    return err;
  }
  printDockerComposeInstallInfo(cfg, *deployment);
  return Error();
}

Expected<dockerComposeDeployment> installTarnwickDockerCompose(const Context& ctx, const userConfig& cfg) {
  auto compose = ensureDockerComposeAvailable(ctx, dockerComposeRunner);
  if (!compose) return compose.error();
  auto dir = dockerComposeInstallDir();
  if (!dir) return dir.error();
  // Rendered before anything is written, so that bad ports leave nothing behind.
  auto rendered = renderTarnwickDockerCompose(cfg);
  if (!rendered) return rendered.error();
  if (Error err = fs::mkdirAll(*dir, 0755)) return errorf("创建 Docker Compose 安装目录失败: %w", err);

  std::string path = fs::joinPath(*dir, dockerComposeFileName);
  if (Error err = fs::writeFileAtomic(path, rendered->Text)) return errorf("写入 Docker Compose 文件失败: %w", err);
  sayLine(format("已写入 Docker Compose 文件: %s", path));

  // Only the tarnwick service image is pulled. If pull or up fails, the written file stays in
  // place, so existingDockerComposeDeployment will then report a deployment.
  if (Error err = compose->run(ctx, {"-f", path, "pull", "tarnwick"})) return errorf("拉取最新 Docker 镜像失败: %w", err);
  if (Error err = compose->run(ctx, {"-f", path, "up", "-d"})) return errorf("启动 Docker Compose 部署失败: %w", err);

  dockerComposeDeployment deployment = rendered->Deployment;
  deployment.ComposePath = path;
  deployment.Compose = *compose;
  return deployment;
}

Expected<dockerComposePort> dockerComposePortMapping(const std::string& addr) {
  std::string normalized = normalizeAddr(addr);
  if (normalized.empty()) return newError("端口不能为空");
  std::string host, port;
  if (auto split = net::splitHostPort(normalized)) {
    host = split->host;
    port = split->port;
  } else if (hasPrefix(normalized, ":")) {
    port = normalized.substr(1);
  } else {
    // An address that splitHostPort rejects and that does not start with ':' fails with the split
    // error.
    return split.error();
  }
  port = trimSpace(port);
  if (port.empty()) return newError("端口不能为空");
  if (!net::validPort(port)) return errorf("端口必须是 1 到 65535 之间的数字: %q", port);

  if (host.empty() || host == "0.0.0.0" || host == "::") return dockerComposePort{port + ":" + port, port};
  if (contains(host, ":") && !hasPrefix(host, "[")) host = "[" + host + "]";
  return dockerComposePort{host + ":" + port + ":" + port, port};
}

Expected<renderedDockerCompose> renderTarnwickDockerCompose(const userConfig& cfg) {
  auto listen = dockerComposePortMapping(cfg.ListenPort);
  if (!listen) return errorf("解析监听端口失败: %w", listen.error());
  auto admin = dockerComposePortMapping(cfg.AdminPort);
  if (!admin) return errorf("解析管理面板端口失败: %w", admin.error());

  // The quoted port entries and the TARNWICK_PORT and TARNWICK_ADMIN_PORT lines are exactly what
  // parseDockerComposePortBindings and parseDockerComposeServicePorts read back. Changing their
  // form breaks the health targets read from the file.
  const std::vector<std::string> lines = {
      "services:",
      "  tarnwick:",
      std::string("    image: ") + tarnwickImage,
      "    container_name: tarnwick",
      "    ports:",
      "      - " + quote(listen->Mapping),
      "      - " + quote(admin->Mapping),
      "    volumes:",
      "      - tarnwick-data:/tarnwick-data",
      "      - tarnwick-config:/tarnwick-config",
      "    restart: unless-stopped",
      "    environment:",
      "      - TZ=Asia/Shanghai",
      "      - TARNWICK_PORT=" + listen->ContainerPort,
      "      - TARNWICK_ADMIN_PORT=" + admin->ContainerPort,
      "      - TARNWICK_CONFIG=/tarnwick-config",
      "      - TARNWICK_DATA=/tarnwick-data",
      "      - TW_USER_NODES_CONFIG=/tarnwick-config/nodes.yaml",
      "volumes:",
      "  tarnwick-data:",
      "    name: tarnwick-data",
      "  tarnwick-config:",
      "    name: tarnwick-config",
  };
  renderedDockerCompose out;
  // Each line ends with a newline, so the file also ends with one.
  for (const std::string& line : lines) out.Text += line + "\n";
  out.Deployment.ListenPort = listen->ContainerPort;
  out.Deployment.AdminPort = admin->ContainerPort;
  out.Deployment.ListenMapping = listen->Mapping;
  out.Deployment.AdminMapping = admin->Mapping;
  return out;
}

void printDockerComposeInstallInfo(const userConfig& cfg, const dockerComposeDeployment& deployment) {
  const composeCommand& compose = deployment.Compose;
  sayLine("");
  sayLine("=== 服务信息 ===");
  sayLine("安装方式: Docker Compose");
  sayLine(format("Compose 文件: %s", deployment.ComposePath));
  sayLine(format("监听端口: %s", normalizeAddr(cfg.ListenPort)));
  sayLine(format("管理面板端口: %s", normalizeAddr(cfg.AdminPort)));
  sayLine(format("Docker 数据卷: %s, %s", tarnwickDataVolume, tarnwickConfigVolume));
  sayLine(format("管理面板地址: %s", healthBaseURLFromAddr("http", cfg.AdminPort, defaultAdminBaseURL)));
  sayLine("管理命令:");
  // The management commands use the probed compose program's own command form, so they match the
  // program that ran the installation.
  sayLine(compose.commandLine({"-f", deployment.ComposePath, "ps"}));
  sayLine(compose.commandLine({"-f", deployment.ComposePath, "restart"}));
  sayLine(compose.commandLine({"-f", deployment.ComposePath, "down"}));
  sayLine("可使用以下命令测试拉取:");
  sayLine(format("docker pull %s:%s/library/alpine", dockerHubMirrorRegistryHost, mirrorRegistryPort));
  sayLine("");
  sayLine("Tarnwick 已通过 Docker Compose 安装并配置为容器自启动");
}

}  // namespace tw
