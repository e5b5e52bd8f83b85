// The one prompt of service management: a question on the terminal and its
// one-line answer.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/io.h"

namespace tw {

// One interactive line on the terminal: shows "LABEL (默认: DEFAULT)", reads
// one line, and gives the trimmed answer or, for an empty one, the default
// unchanged. Standard input need not be a terminal; its end before a line
// fails with "读取 LABEL 失败: EOF", and a signal that cancels the command
// (Ctrl-C) with "读取 LABEL 失败: interrupt" (or "terminated", "hangup"), each
// after a line break.
Expected<std::string> promptForInput(const std::string& label, const std::string& defaultValue);
// The same on a given input descriptor and output writer.
Expected<std::string> promptForInputOn(int inputFd, Writer& out, const std::string& label,
                                       const std::string& defaultValue);

}  // namespace tw
