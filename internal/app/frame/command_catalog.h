// The fixed catalog of commands: what each does, whether it needs the
// service, which flags it takes. It decides which first words the frame
// accepts and is the source of the text help and the JSON help document.
#pragma once

#include <string>
#include <vector>

#include "platform/json.h"

namespace tw {

struct commandFlag {
  std::string Name;
  std::string Description;
  std::string Default;
  std::string Type;  // "string", "boolean", "integer" or "duration"
  std::vector<std::string> Choices;

  json::Value toJSON() const;
};

struct commandDescriptor {
  std::string Description;
  std::vector<commandFlag> Flags;
  std::vector<std::vector<std::string>> Examples;
  std::string Name;
  std::string Type;
  std::string Usage;
  bool Passthrough = false;
  std::string ServiceRequirement;
  bool Interactive = false;
  bool MutatesSystem = false;
  bool SupportsJSON = false;
  bool SupportsYes = false;
  bool SupportsExplain = false;
  std::string group;
  bool showInTextHelp = true;

  json::Value toJSON() const;
};

// Whether the word is one of the 21 tool words (a row of the tool profile table).
bool isToolCommandWord(const std::string& word);

// The stored rows (descriptions, flags and examples empty).
const std::vector<commandDescriptor>& canonicalCommandCatalog();

bool knownTopLevelCommand(const std::string& name);

// All rows with descriptions, examples and flags filled; computed anew on each call.
std::vector<commandDescriptor> documentedCommandCatalog();

std::string commandDescription(const std::string& name);
std::vector<std::vector<std::string>> commandExamples(const std::string& name);
std::vector<commandFlag> commandFlags(const std::string& name);

}  // namespace tw
