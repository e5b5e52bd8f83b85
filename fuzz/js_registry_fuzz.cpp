// The JavaScript clients' registry files (.npmrc, .yarnrc, .yarnrc.yml,
// pnpm-workspace.yaml, bunfig.toml), read from a private directory where the
// first byte of the input chooses the file and the rest is its content.
#include <stdlib.h>
#include <unistd.h>

#include <utility>

#include <string>

#include "app/tools/adapters/js_registry_config.h"
#include "fuzz_input.h"
#include "platform/fs.h"

namespace {

// Removed with its files when the program ends.
tw::fs::TempDir workDir;
std::string workDirectory;

struct Target {
  const char* tool;
  const char* file;
};
constexpr Target targets[] = {
    {"npm", ".npmrc"}, {"yarn", ".yarnrc"}, {"yarn", ".yarnrc.yml"}, {"pnpm", "pnpm-workspace.yaml"}, {"bun", "bunfig.toml"},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto dir = tw::fs::makeTempDir("", "tw-fuzz-js-");
  if (!dir) return 0;
  workDir = std::move(*dir);
  workDirectory = workDir.path();
  // Nothing of this machine's own configuration is read.
  setenv("HOME", workDirectory.c_str(), 1);
  setenv("XDG_CONFIG_HOME", workDirectory.c_str(), 1);
  for (const char* name : {"npm_config_userconfig", "NPM_CONFIG_USERCONFIG", "npm_config_globalconfig",
                           "NPM_CONFIG_GLOBALCONFIG", "npm_config_registry", "NPM_CONFIG_REGISTRY"}) {
    unsetenv(name);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  if (workDirectory.empty() || size == 0) return 0;
  const Target& target = targets[data[0] % (sizeof targets / sizeof targets[0])];
  const std::string path = fs::joinPath(workDirectory, target.file);
  if (fs::writeFile(path, std::string(fuzz::text(data + 1, size - 1)))) return 0;
  (void)preserveJSRegistryConfiguration(target.tool, {"install", "--dir=" + workDirectory});
  ::unlink(path.c_str());
  return 0;
}
