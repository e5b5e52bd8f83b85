// The command-scoped Maven settings file of a routed or offline run.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "app/tools/adapters/maven_command.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/strconv.h"
#include "platform/url.h"
#include "platform/utf8.h"

namespace tw {

namespace {

// Character data for an XML element: the five markup characters and tab,
// line feed and carriage return as character references, every byte that is
// not a valid XML character (invalid UTF-8 included) as U+FFFD.
std::string escapeXMLText(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "&#34;"; ++i; continue;
      case '\'': out += "&#39;"; ++i; continue;
      case '&': out += "&amp;"; ++i; continue;
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      case '\t': out += "&#x9;"; ++i; continue;
      case '\n': out += "&#xA;"; ++i; continue;
      case '\r': out += "&#xD;"; ++i; continue;
      default: break;
    }
    char32_t rune = 0;
    size_t size = 1;
    bool valid = utf8Decode(text.substr(i), rune, size);
    bool xmlChar = rune >= 0x20 && (rune <= 0xD7FF || (rune >= 0xE000 && rune <= 0xFFFD) || rune >= 0x10000);
    if (valid && xmlChar) {
      out.append(text.substr(i, size));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += size;
  }
  return out;
}

void element(std::string& out, std::string_view name, std::string_view text) {
  out += "<";
  out += name;
  out += ">";
  out += escapeXMLText(text);
  out += "</";
  out += name;
  out += ">";
}

// The error text of a port that is not a decimal number in range.
Error atoiError(const std::string& text, NumError why) {
  return newError(format("strconv.Atoi: parsing %q: %s", text, why == NumError::Range ? "value out of range"
                                                                                      : "invalid syntax"));
}

// The relay's port from its HTTPS_PROXY value "http://127.0.0.1:PORT".
Expected<long long> mavenRelayPort(const std::string& proxy) {
  auto parsed = net::parseURL(proxy);
  if (!parsed || parsed->scheme != "http" || parsed->user || parsed->hostname() != "127.0.0.1")
    return newError("Maven relay must be a local HTTP endpoint");
  std::string port = parsed->port();
  std::int64_t value = 0;
  NumError why = parseInt(port, 10, 64, &value);
  if (why != NumError::None) return atoiError(port, why);
  return static_cast<long long>(value);
}

// A new file "tw-maven-*.xml" in the system temporary directory, mode 0600,
// holding `data`; its guard removes it again when writing or closing fails.
Expected<fs::TempFile> writeMavenSettingsFile(const std::string& data) {
  auto file = fs::createTempFile(fs::tempDir(), "tw-maven-", ".xml");
  if (!file) return file.error();
  if (Error err = file->write(data)) return err;
  if (Error err = file->close()) return err;
  return file;
}

}  // namespace

std::string mavenSettingsDocument(const std::string& mirrorURL, std::optional<long long> relayPort) {
  std::string out = "<settings><mirrors><mirror>";
  element(out, "id", "tarnwick-public");
  element(out, "url", mirrorURL);
  element(out, "mirrorOf", "central");
  out += "</mirror></mirrors><proxies>";
  if (relayPort) {
    out += "<proxy>";
    element(out, "id", "tarnwick-command");
    element(out, "active", "true");
    element(out, "protocol", "http");
    element(out, "host", "127.0.0.1");
    element(out, "port", std::to_string(*relayPort));
    element(out, "nonProxyHosts", "localhost|127.*|[::1]");
    out += "</proxy>";
  }
  out += "</proxies></settings>";
  return out;
}

std::function<Expected<toolArgumentsPreparation>(const toolCommand&)> toolRunMavenStep = prepareMavenSettings;

Expected<toolArgumentsPreparation> prepareMavenSettings(const toolCommand& command) {
  if (command.GatewayURLs.size() != 1) return newError("Maven requires one public gateway");
  std::optional<long long> relayPort;
  auto proxy = command.Environment.find("HTTPS_PROXY");
  if (proxy != command.Environment.end() && !proxy->second.empty()) {
    auto port = mavenRelayPort(proxy->second);
    if (!port) return port.error();
    relayPort = *port;
  }
  auto written = writeMavenSettingsFile(mavenSettingsDocument(command.GatewayURLs.front(), relayPort));
  if (!written) return written.error();
  auto file = std::make_shared<fs::TempFile>(std::move(*written));

  toolArgumentsPreparation prepared;
  prepared.Args = {"--settings", file->path()};
  prepared.Args.insert(prepared.Args.end(), command.Args.begin(), command.Args.end());
  // The cleanup holds the file's guard and has it remove the file, once.
  prepared.Cleanup = [file] { file->remove(); };
  return prepared;
}

}  // namespace tw
