// The token redactor of refused login answers: any answer is read within
// its bounds, and a "token" member put anywhere into a text the input
// makes, at any of four escape levels, leaves no trace of its value.
//
// The input: a byte for the escape level, a byte for the value's form, then
// the text before the member and, after a NUL byte, the text behind it.
#include <algorithm>
#include <string>

#include "app/service/login_redaction.h"
#include "fuzz_input.h"
#include "platform/json.h"

namespace {

constexpr std::string_view fuzzSecret = "Qx7SECRETq";

// `text` written `level` times into a JSON string, as a service writes a
// document into a message.
std::string fuzzEscaped(std::string text, unsigned level) {
  for (unsigned k = 0; k < level; ++k) {
    std::string quoted = tw::json::encode(tw::json::Value(text));
    text = quoted.substr(1, quoted.size() - 2);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  std::string_view input = fuzz::text(data, size);
  (void)redactLoginTokens(input);
  // A \u escape in the text around could spell the secret itself once a
  // document is written back.
  if (input.size() < 2 || input.find("SECRET") != std::string_view::npos || input.find("\\u") != std::string_view::npos)
    return 0;

  const unsigned level = static_cast<unsigned char>(input[0]) % 4;
  const unsigned form = static_cast<unsigned char>(input[1]) % 4;
  std::string_view rest = input.substr(2);
  size_t cut = rest.find('\0');
  std::string_view before = rest.substr(0, cut);
  std::string_view after = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);

  const std::string secret(fuzzSecret);
  std::string value;
  switch (form) {
    case 0: value = "\"" + secret + "\""; break;
    case 1: value = secret; break;
    case 2: value = "{\"v\":[\"" + secret + "\"]}"; break;
    default: value = "\"" + secret + "\\\"-cut"; after = {}; break;  // a string cut short
  }
  std::string answer = std::string(before) + fuzzEscaped("\"token\":" + value, level) + std::string(after);
  // An odd run of backslashes at the end of `before` escapes the member's
  // first quote: "token" goes on a string that `before` opened. When the
  // answer is then one JSON document, that string is the name of another
  // member (`{"tokeh},abc\"token":"..."}` has one member, named
  // `tokeh},abc"token`), whose value is rightly kept: the property holds
  // only where the token is a value.
  const size_t backslashes = before.size() - std::min(before.size(), before.find_last_not_of('\\') + 1);
  if (backslashes % 2 == 1 && json::parse(answer)) return 0;
  if (redactLoginTokens(answer).find(fuzzSecret) != std::string::npos) __builtin_trap();
  return 0;
}
