#include "app/service/prompt.h"

#include <unistd.h>

#include "platform/format.h"
#include "platform/fs.h"
#include "platform/strings.h"

namespace tw {
namespace {

// The end of input before any byte is an error; a last line without a line
// feed is still an answer.
Expected<std::string> readPromptLine(int fd) {
  auto line = fs::readLineUnbuffered(fd);
  if (!line) return line.error();
  if (!*line) return newError("EOF");
  return **line;
}

}  // namespace

Expected<std::string> promptForInputOn(int inputFd, Writer& out, const std::string& label,
                                       const std::string& defaultValue) {
  (void)out.write(format("%s (默认: %s): ", label, defaultValue));  // the prompt is best effort; the answer decides
  auto answer = readPromptLine(inputFd);
  if (!answer) return errorf("读取 %s 失败: %w", label, answer.error());
  std::string trimmed = trimSpace(*answer);
  if (trimmed.empty()) return defaultValue;
  return trimmed;
}

Expected<std::string> promptForInput(const std::string& label, const std::string& defaultValue) {
  return promptForInputOn(STDIN_FILENO, standardOutput(), label, defaultValue);
}

}  // namespace tw
