// The download command: flags into Options, the strategy runner, the result
// and the exit code (0 ok, 30 service not ready, 40 another failure, 1 for
// argument errors).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "downloadcmd/download.h"
#include "platform/flags.h"
#include "platform/io.h"

namespace tw::downloadcmd {

// `args` are the words after the command name; `out` gets the JSON result,
// the usage when asked for and the body with "-O -"; `err` argument errors,
// the reporter's output and the human result line.
int RunCLIWithCommandName(const std::vector<std::string>& args, Writer& out, Writer& err,
                          const std::string& commandName);
// The same under `ctx`: its cancellation ends the run as a failure (its
// temporary file removed, an existing output left as it was); the human
// result line is then left to the caller, who knows what ended it. When
// `result` is given it receives the download's result, also where the
// command prints none of it (-q without --json).
int RunCLIWithCommandName(const Context& ctx, const std::vector<std::string>& args, Writer& out, Writer& err,
                          const std::string& commandName, Result* result = nullptr);

Expected<Options> ParseOptions(const std::vector<std::string>& args);

// The flag set bound to `opts`; it reports errors and prints nothing.
std::unique_ptr<FlagSet> newCLIFlagSet(Options& opts);

// The command's flags in declaration order, with their usage and default
// texts, for the help catalog.
std::vector<FlagSet::Flag> CLIFlagSet();

// Both give the writer's error.
Error writeUsage(Writer& w, const std::string& commandName);
Error writeHumanResult(Writer& w, const Result& res);
Error validateHTTPURL(const std::string& raw);

bool validMode(const std::string& mode);
bool validProgressMode(const std::string& mode);
bool validEventsMode(const std::string& mode);

}  // namespace tw::downloadcmd
