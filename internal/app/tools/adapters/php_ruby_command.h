// The adapters of the composer and bundle family, and the checks they share
// with the npx and git adapters: the user's own proxy, certificate and netrc
// settings, and the bounded read of small project and configuration files.
// Either check errs on the side of native behaviour.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tools/tool_profiles.h"
#include "app/tools/tool_run_steps.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// The largest file readSmallToolFile reads: 2 MiB.
inline constexpr size_t smallToolFileLimit = 2097152;

// True when the process environment sets a proxy, a certificate bundle or
// NETRC (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and their lower-case forms,
// SSL_CERT_FILE, SSL_CERT_DIR, CURL_CA_BUNDLE, NETRC, non-empty), or when
// ".netrc" or "_netrc" exists in the user's home directory.
bool phpRubyProxyOrCredentials();

// The whole content of a regular file (after following links) of at most
// smallToolFileLimit bytes; nullopt for a missing file, another kind of file,
// a larger file or a read error.
std::optional<std::string> readSmallToolFile(const std::string& path);

// The composer adapter (php_ruby_composer.cpp, php_ruby_composer_runtime.cpp).
//
// composer install, update and require are routed only for a project that
// provably uses anonymous public sources. A routed run gets a throw-away
// Composer home holding a first-party plugin that rewrites exactly those
// public download addresses to the gateway; Git sources of GitHub
// repositories go through the git adapter's command-scoped rewrite.

// Public origins the composer adapter recognises ("https://" and a host).
inline constexpr std::string_view publicPackagistOrigin = "https://repo.packagist.org";
inline constexpr std::string_view publicHuaweiMirrorOrigin = "https://mirrors.huaweicloud.com";
inline constexpr std::string_view publicGitHubCodeloadOrigin = "https://codeload.github.com";

// The row stored under "composer".
toolProfile composerProfile();

// True when the command is routed (reads the environment, the user's home,
// the Git configuration files and the project's composer.json and lock).
bool composerNeedsGateway(const std::vector<std::string>& args);

// The empty text, a public GitHub repository, API zipball or codeload
// archive address, or a public Huawei mirror ZIP archive address.
bool publicComposerURL(std::string_view url);

// Requires Composer 2.2 up to 2.99 ("composer --no-plugins --version"), then
// Git 2.37.0 or newer for the Git rewrite.
Error checkComposerVersion(const Context& ctx);

// The PHP source of the download plugin, with the route placeholder
// "__TW_ROUTES__" still in it.
const std::string& composerPlugin();

// The exact "composer.json" and "vendor/composer/installed.json" of the
// temporary Composer home.
std::string_view composerHomeManifest();
std::string_view composerInstalledPackages();

// Creates the temporary Composer home (mode 0700) for a command whose
// gateway URLs are the Packagist, codeload, GitHub and Huawei bases, in this
// order, and points COMPOSER_HOME (and, when the user has none, the usual
// COMPOSER_CACHE_DIR) at it. The cleanup removes the home; on failure nothing
// is left behind.
Expected<toolCommandPreparation> prepareComposerRuntime(const toolCommand& command);

// The bundle adapter (php_ruby_bundle.cpp).
//
// bundle install, update and lock are routed only for a simple anonymous
// project; the child gets Bundler's mirror setting for the public RubyGems
// source, pointing at the gateway, for this run only.

// The public RubyGems origin.
inline constexpr std::string_view publicRubyGemsOrigin = "https://rubygems.org";

// The row stored under "bundle".
toolProfile bundleProfile();

// True when the command is routed (reads the environment, the user's home and
// the project's Gemfile and Gemfile.lock).
bool bundleNeedsGateway(const std::vector<std::string>& args);

// Requires Bundler 2.6 up to 2.99 ("bundle --version", reading no project).
Error checkBundleVersion(const Context& ctx);

// Bundler's mirror variable for the public RubyGems source, and its
// fallback-timeout companion.
std::string bundleMirrorVariable();
std::string bundleMirrorFallbackVariable();

}  // namespace tw
