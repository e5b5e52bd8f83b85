/*
 * Explains a tool command from its execution plan, without running it. explainToolCommand copies
 * the plan's fields into a toolExplanation together with the typed command and the tw-cli command
 * to run next. writeToolExplanation renders that either as indented JSON or as escaped terminal
 * lines.
 */
#include "app/tools/tool_explain.h"

#include "app/core/command_display.h"
#include "app/core/execution_terms.h"
#include "app/core/output.h"
#include "platform/format.h"
#include "platform/json.h"

namespace tw {

namespace {

// Unset optional fields are written as JSON null rather than left out, the environment is always
// an object, and notes are omitted when empty.
json::Value explanationJSON(const toolExplanation& e) {
  json::Value doc = json::Value::object();
  doc.set("schema_version", e.SchemaVersion);
  doc.set("command", e.Command);
  doc.set("service_requirement", e.ServiceRequirement);
  json::Value environment = json::Value::object();
  for (const auto& [key, value] : e.Environment) environment.set(key, value);
  doc.set("environment", std::move(environment));
  if (e.URLReplacements) {
    json::Value list = json::Value::array();
    for (const toolURLReplacement& r : *e.URLReplacements) {
      json::Value pair = json::Value::object();
      pair.set("source", r.Source);
      pair.set("target", r.Target);
      list.push(std::move(pair));
    }
    doc.set("url_replacements", std::move(list));
  } else {
    doc.set("url_replacements", nullptr);
  }
  doc.set("integrity_verification", e.IntegrityVerification);
  doc.set("next_action", e.NextAction);
  doc.set("next_command", e.NextCommand);
  if (!e.Notes.empty()) doc.set("notes", e.Notes);
  doc.set("policy", e.Policy);
  if (e.Stages) {
    doc.set("stages", *e.Stages);
  } else {
    doc.set("stages", nullptr);
  }
  return doc;
}

}  // namespace

Error writeToolExplanation(bool json, const toolExplanation& e) {
  if (json) {
    json::EncodeOptions options;
    options.indent = true;
    options.escapeHTML = false;
    options.trailingNewline = true;
    // JSON write errors are returned, unlike the best-effort text write below.
    return cliOutput->write(json::encode(explanationJSON(e), options));
  }
  // The user's arguments and the tools' configuration reach these lines:
  // each is written escaped as a whole.
  std::string out;
  const auto line = [&out](std::string_view text) { appendTerminalLine(out, text); };
  line("command: " + commandDisplay(e.Command));
  // Any requirement other than serviceNetworkOperations prints as not required.
  line(e.ServiceRequirement == serviceNetworkOperations ? "service: required for network operations"
                                                        : "service: not required");
  for (const auto& [key, value] : e.Environment) line("environment: " + key + "=" + value);
  if (e.URLReplacements) {
    for (const toolURLReplacement& r : *e.URLReplacements) line("URL: " + r.Source + " -> " + r.Target);
  }
  for (const std::string& note : e.Notes) line("note: " + note);
  // Only the exact value "sha256_preserved" gets a text line; other values appear only in the
  // JSON.
  if (e.IntegrityVerification == "sha256_preserved") line("SHA-256 verification: preserved");
  line("next: " + e.NextAction);
  // Text writes are best effort: a reader that went away is no failure of
  // the explanation (a standard output closed at start fails it in the frame).
  (void)cliOutput->write(out);
  return Error();
}

Error explainToolCommand(const std::string& tool, const std::vector<std::string>& args, bool json) {
  auto plan = buildToolExecutionPlan(tool, args);
  if (!plan) return plan.error();

  toolExplanation e;
  e.Command.push_back(tool);
  // Command is the tool word followed by its arguments, e.g. tool "npm" with args ["install",
  // "lodash"] gives ["npm", "install", "lodash"], and NextCommand prefixes "tw-cli".
  e.Command.insert(e.Command.end(), args.begin(), args.end());
  e.NextCommand.push_back("tw-cli");
  e.NextCommand.insert(e.NextCommand.end(), e.Command.begin(), e.Command.end());
  // NextAction is the display form of NextCommand, so both describe the same command.
  e.NextAction = commandDisplay(e.NextCommand);
  e.ServiceRequirement = plan->ServiceRequirement;
  e.Environment = plan->Command.Environment;
  e.URLReplacements = plan->URLReplacements;
  e.IntegrityVerification = plan->IntegrityVerification;
  e.Notes = plan->Notes;
  e.Policy = plan->Policy;
  e.Stages = plan->Stages;
  return writeToolExplanation(json, e);
}

}  // namespace tw
