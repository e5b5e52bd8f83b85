#include "app/service/prompt.h"

#include <unistd.h>

#include "platform/format.h"
#include "platform/fs.h"
#include "platform/signals.h"
#include "platform/strings.h"

namespace tw {
namespace {

// One line from `fd`, read byte by byte so that nothing after it is taken
// from the input. The end of input before any byte is an error; a last line
// without a line feed is still an answer. A signal that cancels the command
// (Ctrl-C on the terminal) ends the wait with the signal's error.
Expected<std::string> readPromptLine(int fd, const Context& ctx) {
  auto line = fs::readLineUnbuffered(ctx, fd);
  if (!line) return ctx.done() ? signals::waitEndedError(ctx) : line.error();
  if (!*line) return newError("EOF");
  return std::move(**line);
}

}  // namespace

Expected<std::string> promptForInputOn(int inputFd, Writer& out, const std::string& label,
                                       const std::string& defaultValue) {
  (void)out.write(format("%s (默认: %s): ", label, defaultValue));  // the prompt is best effort; the answer decides
  auto answer = readPromptLine(inputFd, signals::commandContext());
  if (!answer) {
    // The failure is reported on a line of its own, not after the question.
    (void)out.write("\n");
    return errorf("读取 %s 失败: %w", label, answer.error());
  }
  std::string trimmed = trimSpace(*answer);
  if (trimmed.empty()) return defaultValue;
  return trimmed;
}

Expected<std::string> promptForInput(const std::string& label, const std::string& defaultValue) {
  return promptForInputOn(STDIN_FILENO, standardOutput(), label, defaultValue);
}

}  // namespace tw
