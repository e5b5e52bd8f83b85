// The command catalog: what each command does, whether it needs the
// service, which flags it takes. Its rows are the catalogued rows of the
// command table (command_table.h); it decides which first words the frame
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

  json::Value toJSON() const;
};

// A help word ("help", "--help", "-h"), a row's first word or an alias.
bool knownTopLevelCommand(const std::string& name);

// Every catalog row with its flags collected; computed anew on each call.
std::vector<commandDescriptor> documentedCommandCatalog();

// The flags of the row named `name` (also of a row outside the catalog such
// as "installer install"); empty for any other name.
std::vector<commandFlag> commandFlags(const std::string& name);

}  // namespace tw
