// The Gradle wrapper: its properties reader, the recognised releases and the
// validation of the current directory's wrapper.
#include <re2/re2.h>

#include "app/tools/adapters/gradle_command.h"
#include "platform/sha256.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/strings.h"
#include "platform/url.h"

namespace tw {

// The SHA-256 digests of the standard wrapper files of each recognised
// release, as that release writes them: gradle/wrapper/gradle-wrapper.jar,
// gradlew (LF line endings) and gradlew.bat (CRLF line endings). Any other
// byte in one of them keeps the wrapper native. An empty digest verifies no
// file.
std::map<std::string, gradleWrapperHashes> knownGradleWrappers = {
    {"9.2.1",
     {/*Jar=*/"423cb469ccc0ecc31f0e4e1c309976198ccb734cdcbb7029d4bda0f18f57e8d9",
      /*Unix=*/"fb68debc1b1acf8ec55dc0d5e5495e1dedd0bd6b61f304bee61613eeb2bd9b92",
      /*Windows=*/"fedad02c18e266ec094995a5751b7fe1eb6e74f66bf75db64fae2e50eb22c234"}},
};

namespace {

constexpr size_t wrapperPropertiesLimit = 131072;
// Far above any standard wrapper jar or script; a larger file cannot be one.
constexpr size_t wrapperFileLimit = 16 * 1048576;

const RE2& gradleDistribution() {
  static const RE2 pattern(R"(^/distributions/gradle-(\d+\.\d+(?:\.\d+)?)-(bin|all)\.zip$)");
  return pattern;
}

bool publicDistributionHost(std::string_view host) {
  return host == "services.gradle.org" || host == "downloads.gradle.org";
}

// A wrapper file's bytes; tooLarge tells that it holds more than `limit`.
// Only a regular file is read: a FIFO or device in its place is never
// opened or waited on, and counts as empty, which no release's file is.
struct boundedRead {
  std::string data;
  bool tooLarge = false;
};

Expected<boundedRead> readBounded(const std::string& path, size_t limit) {
  boundedRead result;
  auto data = fs::readRegularFile(path, limit);
  if (data) {
    result.data = std::move(*data);
  } else if (isError(data.error(), fs::errTooLarge())) {
    result.tooLarge = true;
  } else if (!isError(data.error(), fs::errNotRegular())) {
    return data.error();
  }
  return result;
}

bool matchesDigest(const std::string& content, const std::string& expected) {
  return !expected.empty() && sha256Hex(content) == expected;
}

}  // namespace

std::map<std::string, std::string> parseGradleProperties(std::string_view content) {
  std::map<std::string, std::string> out;
  for (const std::string& raw : split(content, "\n")) {
    std::string line = trimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == '!') continue;
    size_t cut = line.find_first_of("=: \t");
    if (cut == std::string::npos) continue;
    std::string value = trimLeft(std::string_view(line).substr(cut), "=: \t");
    std::string unescaped;
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size() &&
          (value[i + 1] == ':' || value[i + 1] == '=' || value[i + 1] == '\\')) {
        unescaped += value[i + 1];
        ++i;
        continue;
      }
      unescaped += value[i];
    }
    out[line.substr(0, cut)] = std::move(unescaped);
  }
  return out;
}

Expected<gradleWrapperMetadata> readGradleWrapper() {
  const std::string wrapperDir = fs::joinPath("gradle", "wrapper");
  auto properties = readBounded(fs::joinPath(wrapperDir, "gradle-wrapper.properties"), wrapperPropertiesLimit);
  if (!properties) return properties.error();
  if (properties->tooLarge) return newError("Wrapper properties too large");

  std::map<std::string, std::string> values = parseGradleProperties(properties->data);
  auto value = [&values](const std::string& key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };

  auto address = net::parseURL(value("distributionUrl"));
  if (!address || address->scheme != "https" || address->user || !address->rawQuery.empty() ||
      address->forceQuery || !address->fragment.empty() || !(address->port().empty() || address->port() == "443"))
    return newError("custom Wrapper distribution remains native");
  if (!publicDistributionHost(address->hostname())) return newError("custom Wrapper distribution remains native");

  std::string version;
  if (!RE2::FullMatch(address->path, gradleDistribution(), &version) || !supportedGradle(version))
    return newError("unsupported Wrapper distribution");

  for (const char* base : {"distributionBase", "zipStoreBase"}) {
    std::string v = value(base);
    if (!v.empty() && v != "GRADLE_USER_HOME") return newError("custom Wrapper cache base remains native");
  }

  auto known = knownGradleWrappers.find(version);
  if (known == knownGradleWrappers.end()) return newError("unrecognized Wrapper version remains native");

  auto jar = readBounded(fs::joinPath(wrapperDir, "gradle-wrapper.jar"), wrapperFileLimit);
  if (!jar) return jar.error();
  std::string script = gradleWrapperScript();
  auto scriptContent = readBounded(script, wrapperFileLimit);
  if (!scriptContent) return scriptContent.error();
  if (jar->tooLarge || scriptContent->tooLarge || !matchesDigest(jar->data, known->second.Jar) ||
      !matchesDigest(scriptContent->data, gradleWrapperScriptDigest(known->second)))
    return newError("custom Wrapper executable remains native");

  gradleWrapperMetadata metadata;
  metadata.Version = version;
  metadata.Script = script;
  metadata.Properties = std::move(properties->data);
  metadata.DistributionPath = address->escapedPath();
  metadata.ScriptContent = std::move(scriptContent->data);
  metadata.JarContent = std::move(jar->data);
  return metadata;
}

}  // namespace tw
