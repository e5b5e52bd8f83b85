/*
 * Sorts members by their map keys into one JSON object and writes each document compact on
 * cliOutput, with HTML characters escaped and a final line feed.
 */
#include "app/winget/winget_document.h"

#include "app/core/output.h"

namespace tw {

json::Value wingetRecordObject(std::map<std::string, json::Value> members) {
  json::Value object = json::Value::object();
  for (auto& [key, value] : members) object.set(key, std::move(value));
  return object;
}

Error writeWingetDocument(const json::Value& document) {
  return cliOutput->write(json::encode(document, {.indent = false, .escapeHTML = true, .trailingNewline = true}));
}

}  // namespace tw
