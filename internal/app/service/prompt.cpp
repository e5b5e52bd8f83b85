#include "app/service/prompt.h"

#include <cerrno>
#include <poll.h>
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
  std::string line;
  for (;;) {
    if (ctx.done()) {
      signals::Kind kind = signals::received();
      return kind == signals::Kind::None ? ctx.err() : signals::signalError(kind);
    }
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return fs::syscallError("poll", errno);
    if (ready <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fs::syscallError("read", errno);
    }
    if (n == 0) {
      if (line.empty()) return newError("EOF");
      return line;
    }
    if (c == '\n') return line;
    line += c;
  }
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
