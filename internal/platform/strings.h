// Text helpers over UTF-8 bytes. trimSpace removes Unicode white space
// (U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000); fields and trimASCIISpace know only the
// six ASCII spaces.
// Case mapping and case-insensitive comparison touch ASCII letters only.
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
// Splits at runs of ASCII white space; no empty words.
std::vector<std::string> fields(std::string_view s);
// n+1 parts for n separators (an empty text gives one empty part); an empty
// separator splits into single bytes.
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string trimPrefix(std::string_view s, std::string_view prefix);
std::string trimSuffix(std::string_view s, std::string_view suffix);
// Removes trailing (trimRight) or leading (trimLeft) bytes found in `cutset`.
std::string trimRight(std::string_view s, std::string_view cutset);
std::string trimLeft(std::string_view s, std::string_view cutset);
// Whether `value` equals one of `words`.
bool isOneOf(std::string_view value, std::initializer_list<std::string_view> words);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// Base64 with the standard alphabet, padded with "=" to a multiple of four.
std::string base64Encode(std::string_view data);

}  // namespace tw
