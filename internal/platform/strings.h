// Text helpers with Go's strings semantics. White space for trimSpace is
// Unicode's White_Space set, decoded from UTF-8; fields and trimASCIISpace
// know only the six ASCII spaces.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

std::string trimSpace(std::string_view s);
// Trims only ' ', '\t', '\n', '\r', '\v' and '\f' from both ends.
std::string_view trimASCIISpace(std::string_view s);
bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);
bool contains(std::string_view s, std::string_view part);
// Go's strings.Fields: split at runs of white space, no empty words.
std::vector<std::string> fields(std::string_view s);
// Go's strings.Split: n+1 parts for n separators (an empty text gives one empty part).
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string trimPrefix(std::string_view s, std::string_view prefix);
std::string trimSuffix(std::string_view s, std::string_view suffix);
std::string trimRight(std::string_view s, std::string_view cutset);
std::string trimLeft(std::string_view s, std::string_view cutset);
// Whether `value` equals one of `words`.
bool isOneOf(std::string_view value, std::initializer_list<std::string_view> words);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace tw
