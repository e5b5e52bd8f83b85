#include "app/tools/tool_explain.h"

#include "app/core/command_display.h"
#include "app/core/execution_terms.h"
#include "app/core/output.h"
#include "platform/json.h"

namespace tw {

namespace {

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
    return cliOutput->write(json::encode(explanationJSON(e), options));
  }
  std::string out = "command: " + commandDisplay(e.Command) + "\n";
  out += e.ServiceRequirement == serviceNetworkOperations ? "service: required for network operations\n"
                                                         : "service: not required\n";
  for (const auto& [key, value] : e.Environment) out += "environment: " + key + "=" + value + "\n";
  if (e.URLReplacements) {
    for (const toolURLReplacement& r : *e.URLReplacements) out += "URL: " + r.Source + " -> " + r.Target + "\n";
  }
  for (const std::string& note : e.Notes) out += "note: " + note + "\n";
  if (e.IntegrityVerification == "sha256_preserved") out += "SHA-256 verification: preserved\n";
  out += "next: " + e.NextAction + "\n";
  // Text writes are best effort: a closed output is no failure of the explanation.
  (void)cliOutput->write(out);
  return Error();
}

Error explainToolCommand(const std::string& tool, const std::vector<std::string>& args, bool json) {
  auto plan = buildToolExecutionPlan(tool, args);
  if (!plan) return plan.error();

  toolExplanation e;
  e.Command.push_back(tool);
  e.Command.insert(e.Command.end(), args.begin(), args.end());
  e.NextCommand.push_back("tw-cli");
  e.NextCommand.insert(e.NextCommand.end(), e.Command.begin(), e.Command.end());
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
