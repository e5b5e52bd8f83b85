// The two XML readers of the Maven routing test, over expat's token stream.
//
// Documents are read with no external entities and no entity declarations at
// all: a document type that declares an entity, a skipped (undeclared) entity
// reference or an encoding other than UTF-8 makes the document unreadable,
// which keeps Maven native.
#include <expat.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tools/tool_config_files.h"
#include "app/tools/adapters/maven_command.h"
#include "platform/strconv.h"
#include "platform/strings.h"

namespace tw {

namespace {

struct xmlEvents {
  // A start element by local name; false stops the reading as rejected.
  std::function<bool(std::string_view local)> start;
  std::function<void()> end;
  std::function<void(std::string_view text)> text;
};

// The element name without its namespace prefix ("m:parent" -> "parent").
std::string_view localName(std::string_view name) {
  size_t colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size()) return name;
  return name.substr(colon + 1);
}

class xmlTokenReader {
 public:
  explicit xmlTokenReader(const xmlEvents& events) : events_(events), parser_(XML_ParserCreate(nullptr)) {}
  ~xmlTokenReader() {
    if (parser_) XML_ParserFree(parser_);
  }
  xmlTokenReader(const xmlTokenReader&) = delete;
  xmlTokenReader& operator=(const xmlTokenReader&) = delete;

  // True when the whole document is well-formed and no handler refused it.
  bool read(std::string_view document) {
    if (!parser_) return false;
    XML_SetUserData(parser_, this);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetElementHandler(parser_, onStart, onEnd);
    XML_SetCharacterDataHandler(parser_, onText);
    XML_SetXmlDeclHandler(parser_, onDeclaration);
    XML_SetEntityDeclHandler(parser_, onEntityDeclaration);
    XML_SetSkippedEntityHandler(parser_, onSkippedEntity);
    XML_Status status = XML_Parse(parser_, document.data(), static_cast<int>(document.size()), XML_TRUE);
    return status == XML_STATUS_OK && !refused_;
  }

 private:
  static xmlTokenReader* self(void* data) { return static_cast<xmlTokenReader*>(data); }

  void refuse() {
    if (refused_) return;
    refused_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  static void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char**) {
    xmlTokenReader* r = self(data);
    if (r->refused_) return;
    if (r->events_.start && !r->events_.start(localName(name))) r->refuse();
  }
  static void XMLCALL onEnd(void* data, const XML_Char*) {
    xmlTokenReader* r = self(data);
    if (!r->refused_ && r->events_.end) r->events_.end();
  }
  static void XMLCALL onText(void* data, const XML_Char* text, int len) {
    xmlTokenReader* r = self(data);
    if (!r->refused_ && r->events_.text) r->events_.text(std::string_view(text, static_cast<size_t>(len)));
  }
  static void XMLCALL onDeclaration(void* data, const XML_Char*, const XML_Char* encoding, int) {
    if (encoding && !equalFold(encoding, "utf-8")) self(data)->refuse();
  }
  static void XMLCALL onEntityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                          const XML_Char*, const XML_Char*, const XML_Char*) {
    self(data)->refuse();
  }
  static void XMLCALL onSkippedEntity(void* data, const XML_Char*, int) { self(data)->refuse(); }

  const xmlEvents& events_;
  XML_Parser parser_;
  bool refused_ = false;
};

bool readXML(std::string_view document, const xmlEvents& events) {
  xmlTokenReader reader(events);
  return reader.read(document);
}

// A boolean element: empty is false, otherwise
// the trimmed text must be a boolean word.
bool readXMLBool(const std::string& text, bool* out) {
  if (text.empty()) {
    *out = false;
    return true;
  }
  return parseBool(trimSpace(text), out);
}

struct settingsMirror {
  std::string id, mirrorOf, url, blocked;
};

// What the stock-settings test reads: the direct children of the root that it
// knows, and the direct children of the mirror entries. The text of an
// element is the character data directly inside it.
struct globalSettingsReader {
  int depth = 0;
  std::string section;  // the root's child being read
  std::string field;    // the mirror's child being read
  std::string* textTarget = nullptr;
  int textDepth = 0;

  std::vector<settingsMirror> mirrors;
  int proxies = 0, servers = 0, profiles = 0;
  std::string localRepository, offline;
  bool offlineSeen = false;
  bool badBoolean = false;

  bool start(std::string_view local) {
    ++depth;
    if (depth == 2) {
      section = std::string(local);
      if (local == "localRepository") collect(&localRepository);
      if (local == "offline") {
        offlineSeen = true;
        collect(&offline);
      }
    } else if (depth == 3) {
      if (section == "mirrors" && local == "mirror") mirrors.emplace_back();
      if (section == "proxies" && local == "proxy") ++proxies;
      if (section == "servers" && local == "server") ++servers;
      if (section == "profiles" && local == "profile") ++profiles;
      field.clear();
      if (section == "mirrors" && local == "mirror") field = "mirror";
    } else if (depth == 4 && field == "mirror") {
      settingsMirror& m = mirrors.back();
      if (local == "id") collect(&m.id);
      if (local == "mirrorOf") collect(&m.mirrorOf);
      if (local == "url") collect(&m.url);
      if (local == "blocked") collect(&m.blocked);
    }
    return true;
  }

  void end() {
    if (textTarget && depth == textDepth) {
      if (textTarget == &offline) checkBool(offline);
      for (settingsMirror& m : mirrors) {
        if (textTarget == &m.blocked) checkBool(m.blocked);
      }
      textTarget = nullptr;
    }
    if (depth == 3 && field == "mirror") field.clear();
    --depth;
  }

  void text(std::string_view data) {
    if (textTarget && depth == textDepth) textTarget->append(data);
  }

  // A repeated element replaces the earlier value.
  void collect(std::string* target) {
    target->clear();
    textTarget = target;
    textDepth = depth;
  }

  void checkBool(const std::string& value) {
    bool ignored = false;
    if (!readXMLBool(value, &ignored)) badBoolean = true;
  }
};

bool stockMirror(const settingsMirror& m) {
  bool blocked = false;
  if (!readXMLBool(m.blocked, &blocked)) return false;
  return m.id == "maven-default-http-blocker" && m.mirrorOf == "external:http:*" && m.url == "http://0.0.0.0/" &&
         blocked;
}

}  // namespace

bool mavenPublicPOM(std::string_view pom) {
  if (pom.size() > toolConfigurationFileLimit) return false;
  xmlEvents events;
  events.start = [](std::string_view local) {
    return !(local == "parent" || local == "modules" || local == "extensions" || local == "repositories" ||
             local == "pluginRepositories");
  };
  return readXML(pom, events);
}

bool mavenDefaultGlobalSettings(std::string_view settings) {
  if (settings.size() > toolConfigurationFileLimit) return false;
  globalSettingsReader reader;
  xmlEvents events;
  events.start = [&reader](std::string_view local) { return reader.start(local); };
  events.end = [&reader] { reader.end(); };
  events.text = [&reader](std::string_view text) { reader.text(text); };
  if (!readXML(settings, events) || reader.badBoolean) return false;
  if (reader.proxies > 0 || reader.servers > 0 || reader.profiles > 0) return false;
  if (!reader.localRepository.empty()) return false;
  bool offline = false;
  if (reader.offlineSeen && (!readXMLBool(reader.offline, &offline) || offline)) return false;
  for (const settingsMirror& m : reader.mirrors) {
    if (!stockMirror(m)) return false;
  }
  return true;
}

}  // namespace tw
