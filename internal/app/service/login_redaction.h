// The login token kept out of the messages of refused answers: a service
// that puts a token in the answer it refuses a request with does not get it
// printed.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// The answer with the value of every "token" member (the name in any letter
// case, its escapes read) replaced by "[redacted]": at any depth, and at any
// escape level, so a token inside a JSON document written into a string
// (`{"error":"{\"token\":\"...\"}"}`) is replaced as well.
//
// A whole JSON document is written back compact when anything was
// replaced, unchanged otherwise. Any other text (JSON cut short, JSON with
// a remark, a log line) keeps its form: each value is replaced where it
// stands, read as far as it goes (to the end of the text when it does not
// end), by "[redacted]" in double quotes escaped to the value's level. A
// text escaped deeper than the levels read is replaced as a whole.
std::string redactLoginTokens(std::string_view answer);

}  // namespace tw
