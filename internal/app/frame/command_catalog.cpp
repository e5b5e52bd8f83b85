/*
 * Builds the help descriptors of the command catalog from the rows of the command table. Each row
 * takes its flags from a fixed flag table, from the download engine's flag set, or from running
 * its handler in help-capture mode and converting the flag set it declares.
 * documentedCommandCatalog rebuilds every descriptor on each call, so harvested handlers run again
 * each time. commandFlags serves the same flags for a single row found by exact name.
 */
#include "app/frame/command_catalog.h"

#include <algorithm>

#include "app/core/cli_flags.h"
#include "app/frame/command_table.h"
#include "app/tools/tool_profiles.h"
#include "downloadcmd/cli.h"
#include "platform/flags.h"
#include "platform/scope_exit.h"
#include "platform/strings.h"

namespace tw {

json::Value commandFlag::toJSON() const {
  json::Value v = json::Value::object();
  v.set("name", Name);
  v.set("description", Description);
  v.set("default", Default);
  v.set("type", Type);
  // "choices" is left out of a flag's JSON when it has none.
  if (!Choices.empty()) v.set("choices", Choices);
  return v;
}

json::Value commandDescriptor::toJSON() const {
  json::Value v = json::Value::object();
  v.set("description", Description);
  json::Value flags = json::Value::array();
  for (const auto& f : Flags) flags.push(f.toJSON());
  v.set("flags", std::move(flags));
  json::Value examples = json::Value::array();
  for (const auto& e : Examples) examples.push(json::Value(e));
  v.set("examples", std::move(examples));
  v.set("name", Name);
  v.set("type", Type);
  v.set("usage", Usage);
  v.set("passthrough", Passthrough);
  v.set("service_requirement", ServiceRequirement);
  v.set("interactive", Interactive);
  v.set("mutates_system", MutatesSystem);
  v.set("supports_json", SupportsJSON);
  v.set("supports_yes", SupportsYes);
  v.set("supports_explain", SupportsExplain);
  return v;
}

namespace {

// Int and Int64 both read as "integer"; every kind not named here, such as plain strings, reads as
// "string".
std::string flagTypeName(FlagSet::Kind kind) {
  switch (kind) {
    case FlagSet::Kind::Duration: return "duration";
    case FlagSet::Kind::Int:
    case FlagSet::Kind::Int64: return "integer";
    case FlagSet::Kind::Bool: return "boolean";
    default: return "string";
  }
}

// An empty string gives no words rather than whatever split returns for empty input.
std::vector<std::string> blankSeparated(std::string_view words) {
  return words.empty() ? std::vector<std::string>{} : split(words, " ");
}

// Every declared flag but "elevated", in name order; the flag `choicesFlag`
// with the values `choices`.
std::vector<commandFlag> convertFlags(std::vector<FlagSet::Flag> flags, std::string_view choicesFlag = {},
                                      std::string_view choices = {}) {
  // The flags arrive by value, so sorting by name changes only this copy. Harvested flags are
  // always listed in name order, whatever order the handler declared them in.
  std::sort(flags.begin(), flags.end(), [](const FlagSet::Flag& a, const FlagSet::Flag& b) { return a.name < b.name; });
  std::vector<commandFlag> out;
  for (const auto& f : flags) {
    // "elevated" is declared but never shown in help.
    if (f.name == "elevated") continue;
    commandFlag c{f.name, f.usage, f.defValue, flagTypeName(f.kind), {}};
    // Only the flag named by the row gets choices: "mode" with "auto native docker" gets three
    // choice values.
    if (!choicesFlag.empty() && f.name == choicesFlag) c.Choices = blankSeparated(choices);
    out.push_back(std::move(c));
  }
  return out;
}

// Collects a handler's declared flags by running it in help-capture mode.
// The guard puts the previous capture back on every way out.
std::vector<commandFlag> harvestFlags(const harvestedFlags& source) {
  // The previous capture is copied into the guard when it is built. A harvest that runs inside
  // another therefore puts back the outer capture.
  ScopeExit restoreCapture([saved = captureHelpFlags] { captureHelpFlags = saved; });
  std::vector<commandFlag> flags;
  // The callback holds a reference to the local flags and is removed before the function returns.
  // If the handler reports more than one flag set, the last one stays.
  captureHelpFlags = [&](const FlagSet& fs) { flags = convertFlags(fs.declared(), source.choicesFlag, source.choices); };
  (void)source.handler({"--help", "--help"});
  return flags;
}

std::vector<commandFlag> rowFlags(const commandRow& row) {
  // Fixed tables keep their own order and are not filtered. A row with none of the three flag
  // sources has no flags.
  if (const auto* fixed = std::get_if<std::span<const commandFlagRow>>(&row.Flags)) return documentedFlags(*fixed);
  if (std::holds_alternative<downloadEngineFlags>(row.Flags)) return convertFlags(downloadcmd::CLIFlagSet());
  if (const auto* harvested = std::get_if<harvestedFlags>(&row.Flags)) return harvestFlags(*harvested);
  return {};
}

// A tool row's description: the sentence every tool row has, the minimum
// version its profile names, and the row's own last sentence.
std::string toolRowDescription(const commandRow& row) {
  std::string word(row.Name);
  std::string description =
      "Run " + word + " with process-local acceleration configuration; native arguments and exit status are preserved.";
  // Without a profile, or when the profile's minimum version is empty, the version sentence is
  // left out.
  const toolProfile* profile = findToolProfile(word);
  if (profile && !profile->MinimumVersion.empty())
    description += " Network acceleration requires " + word + " >= " + profile->MinimumVersion + ".";
  if (!row.Description.empty()) description += " " + std::string(row.Description);
  return description;
}

commandDescriptor documentedRow(const commandRow& row) {
  commandDescriptor d;
  // Tool rows get the shared tool description, with their own Description only as its last
  // sentence. Every other row uses its Description as it stands.
  d.Description = row.Tool ? toolRowDescription(row) : std::string(row.Description);
  d.Flags = rowFlags(row);
  if (row.Examples.empty()) {
    // A row without examples gets "tw-cli" followed by its name's words: "service install" gives
    // {tw-cli, service, install}.
    std::vector<std::string> example = {"tw-cli"};
    for (auto& w : split(row.Name, " ")) example.push_back(w);
    d.Examples.push_back(std::move(example));
  } else {
    // Each newline-separated line is one example split at blanks, so the git row gets two
    // examples.
    for (const std::string& line : split(row.Examples, "\n")) d.Examples.push_back(blankSeparated(line));
  }
  d.Name = row.Name;
  d.Type = row.Type;
  d.Usage = row.Usage;
  d.Passthrough = row.Passthrough;
  d.ServiceRequirement = row.ServiceRequirement;
  d.Interactive = row.Traits.Interactive;
  d.MutatesSystem = row.Traits.MutatesSystem;
  d.SupportsJSON = row.Traits.SupportsJSON;
  d.SupportsYes = row.Traits.SupportsYes;
  d.SupportsExplain = row.Traits.SupportsExplain;
  return d;
}

}  // namespace

// Unlike the harvested flags, fixed flag rows are neither sorted nor filtered for "elevated".
std::vector<commandFlag> documentedFlags(std::span<const commandFlagRow> rows) {
  std::vector<commandFlag> out;
  for (const commandFlagRow& flag : rows)
    out.push_back({std::string(flag.Name), std::string(flag.Description), std::string(flag.Default),
                   std::string(flag.Type), blankSeparated(flag.Choices)});
  return out;
}

bool knownTopLevelCommand(const std::string& name) {
  // Aliases count through firstCommandRow, so "--version" and "-v" are known first words.
  return isHelpWord(name) || firstCommandRow(name) != nullptr;
}

std::vector<commandDescriptor> documentedCommandCatalog() {
  std::vector<commandDescriptor> rows;
  for (const commandRow& row : commandTable())
    if (row.InCatalog) rows.push_back(documentedRow(row));
  return rows;
}

std::vector<commandFlag> commandFlags(const std::string& name) {
  // Only an exact full name matches here; aliases and first words alone find nothing.
  const commandRow* row = findCommandRow(name);
  return row ? rowFlags(*row) : std::vector<commandFlag>{};
}

}  // namespace tw
