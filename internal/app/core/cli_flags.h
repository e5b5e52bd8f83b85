// The flag parsing step of every management command, and the capture mode
// in which the command catalog collects a handler's declared flags.
#pragma once

#include <functional>
#include <vector>
#include <string>

#include "platform/error.h"
#include "platform/flags.h"

namespace tw {

// Set only while the command catalog collects a handler's declared flags:
// parseCLIFlags then hands the flag set over instead of parsing.
using HelpFlagCapture = std::function<void(const FlagSet&)>;
extern HelpFlagCapture captureHelpFlags;

// Parses a management command's flags: flag errors become INVALID_ARGUMENT
// with the flag set's help command; a help request prints the usage listing
// on cliOutput and returns the help sentinel, which the frame turns into
// success. Every handler with flags calls this before any other work.
Error parseCLIFlags(FlagSet& fs, const std::vector<std::string>& args);

// Whether the error is, or wraps, the help sentinel of parseCLIFlags.
bool isCLIHelpRequest(const Error& err);

// "help", "--help" or "-h": a word that asks a command for its help.
bool isHelpWord(const std::string& word);

}  // namespace tw
