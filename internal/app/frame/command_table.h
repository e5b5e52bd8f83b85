// The one table of commands. A row holds a command path ("service install")
// with its handler, traits, help and catalog texts, where its flags come
// from, and the word-level decisions of the frame; dispatch, the known-word
// check, the JSON-mode and --explain decisions, help and the command catalog
// all read it. Adding a command is one row and its handler.
//
// The table is in catalog order. The tool rows are made from the tool
// profile table and stand at their profiles' catalog positions; the rows
// listed in command_table.cpp fill the other places in their order.
#pragma once

#include <map>
#include <optional>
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

// Where a command's flags come from: none, a fixed list, the download
// engine's flag set, or the handler's own flag set collected by running it
// in capture mode.
struct downloadEngineFlags {};
struct harvestedFlags {
  Error (*handler)(const std::vector<std::string>& args) = nullptr;
  std::map<std::string, std::vector<std::string>> choices = {};  // by flag name
};
using commandFlagSource = std::variant<std::monostate, std::vector<commandFlag>, downloadEngineFlags, harvestedFlags>;

// A command whose second word names what it examines ("doctor git"): that
// word, whatever it is, belongs to the command path, and the words after it
// know only `flags`. Help documents each word `documented` accepts with a
// row made from the command's own.
struct commandTargets {
  bool (*documented)(const std::string& word) = nullptr;
  std::string usageSuffix = {};        // after the path in the usage
  std::string descriptionFormat = {};  // "%s" is the target word
  std::vector<commandFlag> flags = {};
};

inline constexpr std::string_view passthroughCommandType = "passthrough";

// Every member has an initializer, so that a row names only what it sets.
struct commandRow {
  std::string Name = {};  // the command path, e.g. "service install"
  commandHandler Handler = nullptr;
  std::string Type = {};     // "passthrough", "workflow", "management" or "information"
  bool Passthrough = false;  // its own arguments go to a wrapped program
  serviceRequirement ServiceRequirement = {};
  commandTraits Traits = {};
  std::string Group = {};  // the heading in the text listing
  bool ShownInTextHelp = true;
  std::string Usage = {};  // without the program name
  std::string Description = {};
  std::vector<std::vector<std::string>> Examples = {};  // empty: "tw-cli" and the path's words
  commandFlagSource Flags = {};
  // Whether the command's own "--json" (before "--", not a flag's value)
  // switches JSON mode. Off for the words whose "--json" belongs to a
  // wrapped program.
  bool JSONFromOwnFlag = false;
  std::vector<std::string> Aliases = {};  // other first words that run the row's handler
  bool InCatalog = true;  // false: dispatched and known, but no catalog row ("installer")
  std::optional<commandTargets> Targets = {};
};

// The table, built on first use. Process-wide like the program's hooks, so
// that a test can add a row for a moment.
std::vector<commandRow>& commandTable();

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

}  // namespace tw
