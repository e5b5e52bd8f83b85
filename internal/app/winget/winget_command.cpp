// `tw-cli winget ...`: sorts the words into a prepared operation, the source
// refresh, `exec -- PROGRAM ARGS` or the native client unchanged. Nothing
// here routes WinGet through the local service or touches proxy settings.
#include "app/winget/winget_command.h"

#include <map>

#include "app/core/cli_failure.h"
#include "app/core/output.h"
#include "app/tools/tool_command.h"
#include "app/winget/winget_capture.h"
#include "app/winget/winget_document.h"
#include "app/winget/winget_preparation.h"
#include "app/winget/winget_preparation_run.h"
#include "app/winget/winget_source.h"
#include "platform/signals.h"
#include "platform/format.h"
#include "platform/json.h"
#include "platform/strings.h"

namespace tw {
namespace {

// The next command offered by most argument errors.
const std::vector<std::string> wingetHelpCommand = {"tw-cli", "help", "winget"};

// Callers pass an empty list to offer no next command, as the source-update validation does.
Error invalidArgument(std::string message, std::vector<std::string> next = wingetHelpCommand) {
  return cliError("INVALID_ARGUMENT", std::move(message), Error(), std::move(next));
}

// Every word is scanned, not only the first. A help word anywhere sends "download", "install" and
// "source update" to the native client instead.
bool hasHelpWord(const std::vector<std::string>& args) {
  for (const std::string& word : args) {
    if (word == "--help" || word == "-h") return true;
  }
  return false;
}

enum class wingetRoad { native, exec, sourceUpdate, prepared };

// The plan of what the command would do.
Error writeWingetExplanation(wingetRoad road, const toolCommand& child, const std::string& action, bool jsonOutput) {
  if (!jsonOutput) {
    return writeLine(*cliOutput,
                     "WinGet: native metadata access; tw-cli auto-download for prepared payloads; no proxy changes");
  }
  std::map<std::string, json::Value> plan = {
      {"schema_version", 1},
      {"tool", "winget"},
      {"policy", "native-direct"},
      {"metadata_transport", "native-direct"},
      {"payload_transport", "tw-cli-auto"},
      {"payload_scope", "prepared-downloads-only"},
      {"system_proxy_changed", false},
      {"command", child.Name},
      {"arguments", json::Value(child.Args)},
      {"mode", "native-cli"},
  };
  switch (road) {
    case wingetRoad::native:
      break;
    case wingetRoad::exec:
      plan["mode"] = "sdk-exec";
      break;
    case wingetRoad::prepared:
      plan["policy"] = "native-validated-auto-prefetch";
      plan["catalog_refresh"] = "separate-from-metadata";
      plan["native_version"] = wingetNativeVersion;
      plan["stages"] = json::Value(std::vector<std::string>{"official-source", "native-metadata",
                                                            "tw-cli-auto-download", "native-hash-verification",
                                                            action});
      break;
    case wingetRoad::sourceUpdate:
      plan["policy"] = "native-signed-catalog-refresh";
      plan["stages"] = json::Value(std::vector<std::string>{"official-source", "tw-cli-auto-source-package",
                                                            "native-store-signed-deployment", "source-identity"});
      break;
  }
  return writeWingetDocument(wingetRecordObject(std::move(plan)));
}

}  // namespace

Error rejectWingetProxyOptions(const std::vector<std::string>& args) {
  for (const std::string& word : args) {
    // Every word is checked, including those after "exec --", so a program's own "--proxy" option
    // is refused too.
    if (word == "--proxy" || word == "--no-proxy" || hasPrefix(word, "--proxy=")) {
      return newError("WinGet proxy options are unsupported; tw-cli does not provide WinGet CONNECT routing");
    }
  }
  return Error();
}

Error runWingetCommand(const std::vector<std::string>& args, bool explain, bool jsonOutput) {
  // Refused before any args[0] read below.
  if (args.empty()) return invalidArgument("winget requires native arguments or exec -- PROGRAM ARGS");
  if (Error err = rejectWingetProxyOptions(args)) return invalidArgument(err.text());

  // The default child is winget with the words unchanged; only the exec road rewrites it.
  toolCommand child{"winget", args, {}, {}, false};
  wingetRoad road = wingetRoad::native;
  wingetPreparationOptions prepared;
  const bool help = hasHelpWord(args);
  // This needs at least two words, so args[1] is only read when it exists. With a help word,
  // "source update" falls through to the native road because it is not "exec".
  if (args.size() >= 2 && args[0] == "source" && args[1] == "update" && !help) {
    if (Error err = validateWingetSourceUpdate(args)) return invalidArgument(err.text(), {});
    road = wingetRoad::sourceUpdate;
  } else if ((args[0] == "download" || args[0] == "install") && !help) {
    auto parsed = parseWingetPreparation(args);
    if (!parsed) return invalidArgument(parsed.error().text());
    prepared = std::move(*parsed);
    road = wingetRoad::prepared;
  } else if (args[0] == "exec") {
    // "exec -- git status" runs git with ["status"]; a missing "--" or an empty program name is
    // refused.
    if (args.size() < 3 || args[1] != "--" || args[2].empty()) {
      return invalidArgument("use winget exec -- PROGRAM ARGS");
    }
    child.Name = args[2];
    child.Args.assign(args.begin() + 3, args.end());
    road = wingetRoad::exec;
  }

  // Explain returns before any child or preparation runs. args[0] is passed for every road, but
  // only the prepared stages use it.
  if (explain) return writeWingetExplanation(road, child, args[0], jsonOutput);
  if (road == wingetRoad::prepared) return runWingetPreparation(prepared, jsonOutput);
  if (road == wingetRoad::sourceUpdate) return runWingetSourceUpdate(jsonOutput);

  // The native and exec roads both run through packageToolRunner, bound to the signal-aware
  // command context.
  if (Error err = packageToolRunner->Run(signals::commandContext(), child)) {
    return errorf("cannot run WinGet command: %w", err);
  }
  return Error();
}

}  // namespace tw
