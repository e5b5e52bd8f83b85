// The one table of commands. A row holds a command path ("service install")
// with its handler, traits, help and catalog texts, where its flags come
// from, and the word-level decisions of the frame; dispatch, the known-word
// check, the JSON-mode and --explain decisions, help and the command catalog
// all read it. Adding a command is one row and its handler.
//
// The table is in catalog order and is built at compile time: a command's
// start reads it and builds nothing. So its texts are plain literals, and a
// list of words is one text with the words separated by blanks. The tool
// rows stand in it like the others, one per row of the tool profile table
// (tool_profiles.h); a tool row's description is made from its profile when
// the catalog is documented.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/core/execution_terms.h"
#include "app/frame/cli.h"
#include "app/frame/command_catalog.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// What the dispatcher hands every handler.
struct commandCall {
  Context ctx = Context::background();
  std::string word;               // the first word
  std::vector<std::string> rest;  // the words after it
  globalCLIOptions options;       // the leading global flags
  bool jsonOutput = false;        // JSON mode
};

// Runs the command of one first word; every row of that word names it.
using commandHandler = Error (*)(const commandCall& call);

// The yes/no facts the catalog states about a command.
struct commandTraits {
  bool Interactive = false;
  bool MutatesSystem = false;
  bool SupportsJSON = false;
  bool SupportsYes = false;
  bool SupportsExplain = false;  // also what lets the global --explain through
};

// A flag of a fixed list, as the catalog shows it.
struct commandFlagRow {
  std::string_view Name;
  std::string_view Type;  // "string", "boolean", "integer" or "duration"
  std::string_view Default;
  std::string_view Description;
  std::string_view Choices = {};  // the values it takes, separated by blanks; empty: any
};

// Where a command's flags come from: none, a fixed list, the download
// engine's flag set, or the handler's own flag set collected by running it
// in capture mode.
struct downloadEngineFlags {};
struct harvestedFlags {
  Error (*handler)(const std::vector<std::string>& args) = nullptr;
  std::string_view choicesFlag = {};  // the one flag whose values are fixed, if any
  std::string_view choices = {};      // its values, separated by blanks
};
using commandFlagSource =
    std::variant<std::monostate, std::span<const commandFlagRow>, downloadEngineFlags, harvestedFlags>;

// A command whose second word names what it examines ("doctor git"): that
// word, whatever it is, belongs to the command path, and the words after it
// know only `flags`. Help documents each word `documented` accepts with a
// row made from the command's own.
struct commandTargets {
  bool (*documented)(const std::string& word) = nullptr;
  std::string_view usageSuffix = {};        // after the path in the usage
  std::string_view descriptionFormat = {};  // "%s" is the target word
  std::span<const commandFlagRow> flags = {};
};

inline constexpr std::string_view passthroughCommandType = "passthrough";

// Every member has an initializer, so that a row names only what it sets.
struct commandRow {
  std::string_view Name = {};  // the command path, e.g. "service install"
  commandHandler Handler = nullptr;
  std::string_view Type = {};  // "passthrough", "workflow", "management" or "information"
  bool Passthrough = false;    // its own arguments go to a wrapped program
  std::string_view ServiceRequirement = {};
  commandTraits Traits = {};
  std::string_view Group = {};  // the heading in the text listing
  bool ShownInTextHelp = true;
  std::string_view Usage = {};  // without the program name
  // The description; of a tool row only its last sentence, if any (the
  // rest is made from the tool's profile).
  std::string_view Description = {};
  // One example a line, its words separated by blanks; empty: "tw-cli" and
  // the path's words.
  std::string_view Examples = {};
  commandFlagSource Flags = {};
  // Whether the command's own "--json" (before "--", not a flag's value)
  // switches JSON mode. Off for the words whose "--json" belongs to a
  // wrapped program.
  bool JSONFromOwnFlag = false;
  std::string_view Aliases = {};  // other first words that run the row's handler, separated by blanks
  bool InCatalog = true;  // false: dispatched and known, but no catalog row ("installer")
  const commandTargets* Targets = nullptr;
  bool Tool = false;  // a tool word's row
};

// The table in use: the built-in one. Process-wide like the program's
// hooks, so that a test can use a table of its own for a moment.
extern std::span<const commandRow> commandTableRows;
inline std::span<const commandRow> commandTable() { return commandTableRows; }

// The first row whose first word, or one of whose aliases, is `word`;
// nullptr when there is none.
const commandRow* firstCommandRow(const std::string& word);

// Whether some row of the first word `word` passes `test`. The word-level
// decisions (--explain, the command's own "--json", pass-through help,
// sub-command paths) hold for a word when one of its rows says so.
bool anyCommandRow(const std::string& word, bool (*test)(const commandRow& row));

// The row named exactly `name`; nullptr when there is none.
const commandRow* findCommandRow(const std::string& name);

// The targets of the first word `word`'s command; nullptr when it has none.
const commandTargets* findCommandTargets(const std::string& word);

// A fixed list of flags as the catalog documents them.
std::vector<commandFlag> documentedFlags(std::span<const commandFlagRow> rows);

}  // namespace tw
