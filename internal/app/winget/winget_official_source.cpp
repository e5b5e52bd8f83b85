/*
 * Builds the official source's address from the CDN host and decides whether a `winget source
 * export` document names that source with a trusted level; nothing here touches the network.
 */
#include "app/winget/winget_official_source.h"

#include <vector>

#include "platform/json_decode.h"
#include "platform/strings.h"

namespace tw {

std::string wingetOfficialSourceURL() { return "https://" + std::string(wingetCDNHost) + "/cache"; }

std::string wingetSourceBaseAddress() { return wingetOfficialSourceURL() + "/"; }

bool wingetSourceTrusted(std::string_view data) {
  // The prefix is removed so that parsing starts at the JSON text itself.
  if (hasPrefix(data, "\xEF\xBB\xBF")) data.remove_prefix(3);
  auto document = json::parseDocument(data);
  if (!document) return false;
  struct {
    std::string name, type, arg, data, identifier;
    std::vector<std::string> trustLevel;
  } source;
  json::ObjectDecoder d(*document, "wingetSourceExport", json::Lenient);
  d.field("Name", &source.name)
      .field("Type", &source.type)
      .field("Arg", &source.arg)
      .field("Data", &source.data)
      .field("Identifier", &source.identifier)
      .field("TrustLevel", &source.trustLevel);
  // A decoder error makes the document count as untrusted rather than being reported.
  if (d.finish()) return false;
  bool trusted = false;
  for (const std::string& level : source.trustLevel) trusted = trusted || level == "Trusted";
  return trusted && source.name == wingetOfficialSourceName && source.type == wingetOfficialSourceType &&
         trimRight(source.arg, "/") == wingetOfficialSourceURL() && source.data == wingetOfficialSourceIdentity &&
         source.identifier == source.data;
}

}  // namespace tw
