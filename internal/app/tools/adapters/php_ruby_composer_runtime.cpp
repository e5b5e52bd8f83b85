// The temporary Composer home of a routed composer run and the download
// plugin it holds.
#include <re2/re2.h>

#include <cstdlib>
#include <memory>

#include "app/tools/adapters/php_ruby_command.h"
#include "app/tools/tool_gateway.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/strings.h"

namespace tw {

namespace {

// Left in the cached plugin source so that each run can substitute its own base64 route map.
// Base64 text contains no quote or backslash, so the PHP single-quoted literal stays intact.
constexpr std::string_view routesPlaceholder = "__TW_ROUTES__";

// The plugin's source. "@PACKAGIST@" and the other host markers stand for
// the escaped public hosts and are filled once.
constexpr std::string_view pluginTemplate = R"php(<?php

namespace Tarnwick;

use Composer\Composer;
use Composer\EventDispatcher\EventSubscriberInterface;
use Composer\IO\IOInterface;
use Composer\Plugin\PluginEvents;
use Composer\Plugin\PluginInterface;
use Composer\Plugin\PreFileDownloadEvent;

// Sends the downloads of anonymous public Packagist metadata, Huawei mirror
// ZIP archives and immutable GitHub archives to the local gateway for this
// one run. Every other address is left to Composer unchanged.
class Plugin implements PluginInterface, EventSubscriberInterface
{
    public function activate(Composer $composer, IOInterface $io)
    {
    }

    public function deactivate(Composer $composer, IOInterface $io)
    {
    }

    public function uninstall(Composer $composer, IOInterface $io)
    {
    }

    public static function getSubscribedEvents()
    {
        return array(PluginEvents::PRE_FILE_DOWNLOAD => 'onPreFileDownload');
    }

    public function onPreFileDownload(PreFileDownloadEvent $event)
    {
        $routed = self::route($event->getProcessedUrl());
        if ($routed !== null) {
            $event->setProcessedUrl($routed);
        }
    }

    // The gateway address of a public download, or null to leave it alone.
    public static function route($url)
    {
        $routes = json_decode(base64_decode('__TW_ROUTES__', true), true);
        if (!is_string($url) || !is_array($routes)) {
            return null;
        }
        $name = '[A-Za-z0-9_.-]+';
        $segment = '/[A-Za-z0-9_-][A-Za-z0-9_.-]*';
        $commit = '[0-9A-Fa-f]{40,64}';
        if (preg_match('~\Ahttps://@PACKAGIST@(/[^?#]*)\z~', $url, $m)) {
            return $routes['packagist'] . $m[1];
        }
        if (preg_match('~\Ahttps://@HUAWEI@/repository/php((?:' . $segment . '){4}\.zip)\z~', $url, $m)) {
            return $routes['packagist_huawei'] . $m[1];
        }
        if (preg_match('~\Ahttps://@GITHUB_API@/repos/(' . $name . ')/(' . $name . ')/zipball/(' . $commit . ')\z~', $url, $m)) {
            return $routes['codeload'] . '/' . $m[1] . '/' . $m[2] . '/legacy.zip/' . $m[3];
        }
        if (preg_match('~\Ahttps://@CODELOAD@(/' . $name . '/' . $name . '/(?:legacy\.zip|zip)/' . $commit . ')\z~', $url, $m)) {
            return $routes['codeload'] . $m[1];
        }
        return null;
    }
}
)php";

// The host of a public origin as a PCRE literal (every "." escaped).
std::string hostPattern(std::string_view publicOrigin) {
  std::string host(publicOrigin.substr(publicOrigin.find("://") + 3));
  return replaceAll(host, ".", "\\.");
}

// Requires the plugin package and allows it under allow-plugins, so that Composer runs the plugin
// from the temporary home.
constexpr std::string_view homeManifest =
    R"({"require":{"tarnwick/accel":"1.0.0"},"config":{"allow-plugins":{"tarnwick/accel":true}}})";

// Records the plugin as already installed, with its install path under vendor. Its PSR-4 root maps
// the plugin's namespace to that directory, where Plugin.php is written, and "extra.class" names
// the class Composer instantiates.
constexpr std::string_view installedPackages =
    R"({"dev":false,"dev-package-names":[],"packages":[{"autoload":{"psr-4":{"Tarnwick\\":""}},)"
    R"("extra":{"class":"Tarnwick\\Plugin"},"install-path":"../tarnwick/accel","name":"tarnwick/accel",)"
    R"("require":{"composer-plugin-api":"^2.0"},"type":"composer-plugin","version":"1.0.0",)"
    R"("version_normalized":"1.0.0.0"}]})";

// The route map the plugin decodes: compact JSON, keys in alphabetical order.
std::string encodedRoutes(const std::string& packagist, const std::string& codeload, const std::string& huawei) {
  json::Value routes = json::Value::object();
  routes.set("codeload", codeload);
  routes.set("packagist", packagist);
  routes.set("packagist_huawei", huawei);
  return base64Encode(json::encode(routes));
}

// Returns $XDG_CACHE_HOME/composer when that variable is non-empty, otherwise ~/.cache/composer.
// It returns an empty string when there is no home directory, and then no cache variable is set.
std::string cacheDirectory() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg) return fs::joinPath(xdg, "composer");
  auto home = fs::homeDir();
  if (!home || home->empty()) return "";
  return fs::joinPath(*home, ".cache/composer");
}

}  // namespace

const std::string& composerPlugin() {
  // The four host markers are filled once per process. The route placeholder stays for
  // prepareComposerRuntime to fill.
  static const std::string source = [] {
    std::string s(pluginTemplate);
    s = replaceAll(s, "@PACKAGIST@", hostPattern(publicPackagistOrigin));
    s = replaceAll(s, "@HUAWEI@", hostPattern(publicHuaweiMirrorOrigin));
    s = replaceAll(s, "@GITHUB_API@", hostPattern(publicGitHubAPIOrigin));
    s = replaceAll(s, "@CODELOAD@", hostPattern(publicGitHubCodeloadOrigin));
    return s;
  }();
  return source;
}

std::string_view composerHomeManifest() { return homeManifest; }
std::string_view composerInstalledPackages() { return installedPackages; }

Expected<toolCommandPreparation> prepareComposerRuntime(const toolCommand& command) {
  // Four bases are required in ConfigureCommand's order, although the GitHub base at index 2 is
  // not written into the plugin.
  if (command.GatewayURLs.size() < 4) {
    return errorf("composer runtime needs the Packagist, codeload, GitHub and Huawei gateway URLs, got %d",
                  command.GatewayURLs.size());
  }
  auto created = fs::makeTempDir("", "tw-cli-composer-");
  if (!created) return created.error();
  // The guard removes the home on every failure below. Once the command is
  // prepared the cleanup holds the guard and has it remove the home, once.
  auto home = std::make_shared<fs::TempDir>(std::move(*created));
  const std::string& root = home->path();

  for (const char* dir : {"vendor/tarnwick/accel", "vendor/composer"}) {
    // Directories are created with mode 0700. Any error returns early, and the TempDir guard then
    // removes the partial home.
    if (Error err = fs::mkdirAll(fs::joinPath(root, dir), 0700)) return err;
  }
  // Indices 0, 1 and 3 are the Packagist, codeload and Huawei bases.
  const std::string routes = encodedRoutes(command.GatewayURLs[0], command.GatewayURLs[1], command.GatewayURLs[3]);
  const struct {
    const char* path;
    std::string content;
  } files[] = {
      {"composer.json", std::string(homeManifest)},
      {"vendor/composer/installed.json", std::string(installedPackages)},
      {"vendor/tarnwick/accel/Plugin.php", replaceAll(composerPlugin(), routesPlaceholder, routes)},
  };
  for (const auto& file : files) {
    // Each file is written with mode 0600. The plugin file receives the shared source with this
    // run's route map substituted.
    if (Error err = fs::writeFile(fs::joinPath(root, file.path), file.content, 0600)) return err;
  }

  toolCommandPreparation prepared{command, {}};
  // COMPOSER_CACHE_DIR is set only when the user has not set it at all. A variable set to empty is
  // left alone.
  if (std::getenv("COMPOSER_CACHE_DIR") == nullptr) {
    if (std::string cache = cacheDirectory(); !cache.empty()) prepared.Command.Environment["COMPOSER_CACHE_DIR"] = cache;
  }
  // COMPOSER_HOME is always overridden. composerNeedsGateway has already refused to route when the
  // user had COMPOSER_HOME set.
  prepared.Command.Environment["COMPOSER_HOME"] = root;
  // The lambda keeps the shared TempDir alive until the cleanup runs. The result of remove is
  // ignored.
  prepared.Cleanup = [home] { (void)home->remove(); };
  return prepared;
}

// The run pipeline's composer step.
std::function<Expected<toolCommandPreparation>(const toolCommand&)> toolRunComposerStep = prepareComposerRuntime;

}  // namespace tw
