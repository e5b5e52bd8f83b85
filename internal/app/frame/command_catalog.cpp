#include "app/frame/command_catalog.h"

#include <algorithm>

#include "app/core/cli_flags.h"
#include "app/frame/command_table.h"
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

std::string flagTypeName(FlagSet::Kind kind) {
  switch (kind) {
    case FlagSet::Kind::Duration: return "duration";
    case FlagSet::Kind::Int:
    case FlagSet::Kind::Int64: return "integer";
    case FlagSet::Kind::Bool: return "boolean";
    default: return "string";
  }
}

// Every declared flag but "elevated", in name order, with the choices the
// row names for it.
std::vector<commandFlag> convertFlags(std::vector<FlagSet::Flag> flags,
                                      const std::map<std::string, std::vector<std::string>>& choices) {
  std::sort(flags.begin(), flags.end(), [](const FlagSet::Flag& a, const FlagSet::Flag& b) { return a.name < b.name; });
  std::vector<commandFlag> out;
  for (const auto& f : flags) {
    if (f.name == "elevated") continue;
    commandFlag c{f.name, f.usage, f.defValue, flagTypeName(f.kind), {}};
    if (auto it = choices.find(f.name); it != choices.end()) c.Choices = it->second;
    out.push_back(std::move(c));
  }
  return out;
}

// Collects a handler's declared flags by running it in help-capture mode.
// The guard puts the previous capture back on every way out.
std::vector<commandFlag> harvestFlags(const harvestedFlags& source) {
  ScopeExit restoreCapture([saved = captureHelpFlags] { captureHelpFlags = saved; });
  std::vector<commandFlag> flags;
  captureHelpFlags = [&](const FlagSet& fs) { flags = convertFlags(fs.declared(), source.choices); };
  (void)source.handler({"--help", "--help"});
  return flags;
}

std::vector<commandFlag> rowFlags(const commandRow& row) {
  if (const auto* fixed = std::get_if<std::vector<commandFlag>>(&row.Flags)) return *fixed;
  if (std::holds_alternative<downloadEngineFlags>(row.Flags)) return convertFlags(downloadcmd::CLIFlagSet(), {});
  if (const auto* harvested = std::get_if<harvestedFlags>(&row.Flags)) return harvestFlags(*harvested);
  return {};
}

commandDescriptor documentedRow(const commandRow& row) {
  commandDescriptor d;
  d.Description = row.Description;
  d.Flags = rowFlags(row);
  d.Examples = row.Examples;
  if (d.Examples.empty()) {
    std::vector<std::string> example = {"tw-cli"};
    for (auto& w : split(row.Name, " ")) example.push_back(w);
    d.Examples.push_back(std::move(example));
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

bool knownTopLevelCommand(const std::string& name) {
  return isHelpWord(name) || firstCommandRow(name) != nullptr;
}

std::vector<commandDescriptor> documentedCommandCatalog() {
  std::vector<commandDescriptor> rows;
  for (const commandRow& row : commandTable())
    if (row.InCatalog) rows.push_back(documentedRow(row));
  return rows;
}

std::vector<commandFlag> commandFlags(const std::string& name) {
  const commandRow* row = findCommandRow(name);
  return row ? rowFlags(*row) : std::vector<commandFlag>{};
}

}  // namespace tw
