/*
 * Turns the words that follow the global flags into a help request and prints help from the
 * command catalog. commandPath matches the leading words against the command table.
 * wrapperRequestOptions uses that path, and the flags the matching row knows, to decide whether
 * help or JSON output was asked for. selectedCommandHelp picks the catalog descriptors for a path,
 * making a row of its own for a documented target. recoveryHelpCommand and printCommandHelp are
 * built on selectedCommandHelp, which rebuilds the whole catalog on every call.
 */
#include "app/frame/cli_help.h"

#include "app/core/cli_failure.h"
#include "app/core/cli_flags.h"
#include "app/core/command_display.h"
#include "app/core/error_codes.h"
#include "app/frame/cli.h"
#include "app/frame/command_table.h"
#include "platform/format.h"
#include "platform/strings.h"

namespace tw {

namespace {

// A row belongs to a command with sub-commands when its name has a blank: "service install" makes
// "service" such a command.
bool hasSubcommands(const commandRow& row) { return row.Name.find(' ') != std::string::npos; }

// Tests the row's Type, not its Passthrough field, so the winget row ("workflow" type with
// Passthrough set) does not count here.
bool isPassthroughCommand(const commandRow& row) { return row.Type == passthroughCommandType; }

}  // namespace

// A command with targets takes any non-flag second word. For example, "doctor git" gives {doctor,
// git} and "doctor --json" gives {doctor}. The second word is not checked against a row: "service
// bogus" gives {service, bogus}. A third word joins only when the exact three-word row exists.
// "scoop bucket update extras" gives {scoop, bucket, update}, while "scoop install main/jq" gives
// {scoop, install}.
std::vector<std::string> commandPath(const std::vector<std::string>& args) {
  if (args.empty()) return {};
  const std::string& first = args[0];
  // An empty second word counts as a non-flag word.
  bool second = args.size() > 1 && !hasPrefix(args[1], "-");
  if (findCommandTargets(first)) {
    if (second) return {first, args[1]};
    return {first};
  }
  // "help" is kept out so that "service help" leaves the path at {service}, where the scan below
  // sees "help" as the word right after the path.
  if (second && args[1] != "help" && anyCommandRow(first, hasSubcommands)) {
    if (args.size() > 2 && findCommandRow(first + " " + args[1] + " " + args[2])) return {first, args[1], args[2]};
    return {first, args[1]};
  }
  return {first};
}

wrapperRequest wrapperRequestOptions(const std::vector<std::string>& args) {
  wrapperRequest req;
  if (args.empty()) return req;
  const std::string& first = args[0];
  // In the "help <topic...>" form, every later word except "--json" is topic. "help scoop install
  // --json" gives path {scoop, install} with JSON output on.
  if (isHelpWord(first)) {
    req.help = true;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--json") req.jsonOutput = true;
      else req.path.push_back(args[i]);
    }
    return req;
  }
  req.path = commandPath(args);
  // Every other help word after a pass-through command belongs to the wrapped program.
  if (anyCommandRow(first, isPassthroughCommand)) {
    // Only the exact two-word form, such as "git --help", asks for help here; "git clone --help"
    // leaves help off. The JSON scan below is never reached for these commands.
    req.help = args.size() == 2 && isHelpWord(args[1]);
    return req;
  }
  const commandTargets* targets = req.path.size() == 2 ? findCommandTargets(first) : nullptr;
  // A two-word path under a command with targets uses the target's flags. Any other path uses the
  // flags of the row named by the joined path, which are empty when no row has that exact name.
  std::vector<commandFlag> known = targets ? documentedFlags(targets->flags) : commandFlags(join(req.path, " "));
  // A help word counts only until a word that is no known flag appears first. With "download URL
  // --help" the URL clears eligibility, so help stays off. With "download --help URL", help is
  // already on, and the URL changes nothing.
  bool eligible = true;
  for (size_t i = req.path.size(); i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") break;
    if (word == "--json") {
      req.jsonOutput = true;
      continue;
    }
    // A bare "help" counts only as the first word after the path.
    if (word == "--help" || word == "-h" || (word == "help" && i == req.path.size())) {
      if (eligible) req.help = true;
      continue;
    }
    // Leading dashes and any "=value" are dropped, so "--mode=auto" is looked up as "mode".
    std::string name = trimLeft(word, "-");
    name = name.substr(0, name.find('='));
    const commandFlag* flag = nullptr;
    if (hasPrefix(word, "-")) {
      for (const auto& f : known)
        if (f.Name == name) flag = &f;
    }
    if (flag) {
      // A non-boolean flag written without "=" takes the next word as its value. "--mode docker
      // --help" skips "docker" and still sees "--help".
      if (word.find('=') == std::string::npos && flag->Type != "boolean") ++i;
      continue;
    }
    if (!req.help) eligible = false;
  }
  return req;
}

Expected<std::vector<commandDescriptor>> selectedCommandHelp(const std::vector<std::string>& pathIn) {
  if (pathIn.empty()) return documentedCommandCatalog();
  std::vector<std::string> path = pathIn;
  // The installer router's help is the service help. {installer, install} and {installer, service,
  // install} both become {service, install}.
  if (path[0] == "installer") {
    path[0] = "service";
    if (path.size() > 1 && path[1] == "service") path.erase(path.begin() + 1);
  }
  std::string topic = join(path, " ");
  std::vector<commandDescriptor> catalog = documentedCommandCatalog();
  std::vector<commandDescriptor> selected;
  for (auto& row : catalog) {
    // The trailing blank keeps prefixes to whole words: "service" selects every "service ..." row,
    // but "service inst" selects none.
    if (row.Name == topic || hasPrefix(row.Name, topic + " ")) selected.push_back(std::move(row));
  }
  // A documented target gets a row of its own made from its command's row.
  const commandTargets* targets = path.size() == 2 ? findCommandTargets(path[0]) : nullptr;
  // For "doctor git" this copies the doctor row, names it "doctor git", and appends the target's
  // usage suffix. It also takes the target's flags and fills the description format with "git".
  // Moving rows out of the catalog is harmless because selected is still empty.
  if (selected.empty() && targets && targets->documented(path[1])) {
    // Nothing was taken from the catalog: no row matched.
    for (auto& row : catalog) {
      if (row.Name != path[0]) continue;
      row.Name = topic;
      row.Usage = topic + std::string(targets->usageSuffix);
      row.Flags = documentedFlags(targets->flags);
      row.Description = format(targets->descriptionFormat, path[1]);
      selected.push_back(std::move(row));
    }
  }
  // An unknown topic fails with plain "tw-cli help" as its recovery command.
  if (selected.empty()) return cliError(errorcode::unknownCommand, "unknown help topic " + topic, Error(), {"tw-cli", "help"});
  return selected;
}

std::vector<std::string> recoveryHelpCommand(const std::vector<std::string>& args) {
  std::vector<std::string> path = commandPath(args);
  // The path is shortened from the end until some part has help. "service bogus" fails as
  // {service, bogus} and succeeds as {service}, giving "tw-cli help service". Each try rebuilds
  // the catalog.
  for (size_t n = path.size(); n > 0; --n) {
    std::vector<std::string> part(path.begin(), path.begin() + static_cast<long>(n));
    if (selectedCommandHelp(part)) {
      std::vector<std::string> out = {"tw-cli", "help"};
      out.insert(out.end(), part.begin(), part.end());
      return out;
    }
  }
  return {"tw-cli", "help"};
}

namespace {

// Holds the selected rows and, whatever was selected, the full compatibility command list.
json::Value catalogDocument(const std::vector<commandDescriptor>& rows) {
  json::Value doc = json::Value::object();
  doc.set("error_output", "stderr");
  doc.set("error_schema_version", 1);
  doc.set("schema_version", 1);
  json::Value commands = json::Value::array();
  for (const auto& r : rows) commands.push(r.toJSON());
  doc.set("commands", std::move(commands));
  json::Value compat = json::Value::array();
  for (const auto& c : compatibilityCommandCatalog()) {
    json::Value row = json::Value::object();
    row.set("name", c.Name);
    row.set("replacement", c.Replacement);
    row.set("status", c.Status);
    row.set("replacement_usage", c.ReplacementUsage);
    compat.push(std::move(row));
  }
  doc.set("compatibility_commands", std::move(compat));
  return doc;
}

}  // namespace

Error printCommandHelp(const std::vector<std::string>& path, bool jsonOutput) {
  auto rows = selectedCommandHelp(path);
  // A failed selection returns its error before anything is written.
  if (!rows) return rows.error();
  if (jsonOutput) {
    json::EncodeOptions opts;
    opts.trailingNewline = true;
    return cliOutput->write(json::encode(catalogDocument(*rows), opts));
  }
  // Full text help is the grouped usage list, not the per-row blocks that a JSON request or a
  // topic gets.
  if (path.empty()) return printCommandCatalogUsage();
  std::string out;
  for (const auto& row : *rows) {
    out += format("Usage: tw-cli %s\n%s\n", row.Usage, row.Description);
    out += format("Service: %s; Explain: %t; errors: --json (stderr)\n", row.ServiceRequirement, row.SupportsExplain);
    for (const auto& f : row.Flags) out += format("  --%s: %s (default %s)\n", f.Name, f.Description, f.Default);
    for (const auto& e : row.Examples) out += format("Example: %s\n", commandDisplay(e));
    // Pass-through rows also say how to reach the wrapped tool's own help.
    if (row.Passthrough)
      out += format("Original tool arguments are forwarded unchanged. Tool help: %s\n",
                    commandDisplay({row.Name, "--help"}));
  }
  return cliOutput->write(out);
}

Error printCommandCatalogUsage() {
  std::string out = "Usage: tw-cli [--json] [--strict] [--verbose] [--explain] <command> [options]\n";
  std::string group;
  // Walks the command table rather than the catalog descriptors, so no flags are harvested here. A
  // heading is printed each time the group changes, so a group gets a single heading only while
  // its rows are adjacent in the table.
  for (const commandRow& row : commandTable()) {
    if (!row.InCatalog || !row.ShownInTextHelp) continue;
    if (row.Group != group) {
      group = row.Group;
      out += "\n" + group + ":\n";
    }
    out += "  tw-cli " + std::string(row.Usage) + "\n";
  }
  out += "\nAI discovery: tw-cli help --json; tw-cli help <command...> [--json]\n";
  out += "Use --explain --json only for commands that declare supports_explain=true. JSON errors are written to stderr.\n";
  return cliOutput->write(out);
}

}  // namespace tw
