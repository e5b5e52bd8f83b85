// Host names in their ASCII form, so that an internationalised name and its
// "xn--" form compare equal:
//
//   idna::toASCII("bücher.example")  -> "xn--bcher-kva.example"
//   idna::toASCII("例子.测试")        -> "xn--fsqu00a.xn--0zwm56d"
//   idna::toASCII("Example.COM")     -> "Example.COM" (ASCII stays as it is)
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tw::idna {

// The longest name converted, in bytes. The ASCII form of a longer name
// could not be a DNS name (at most 253 bytes, each non-ASCII character at
// most 4 bytes of UTF-8 and at least one of Punycode).
inline constexpr size_t maxNameBytes = 1024;

// A name of ASCII characters alone is returned unchanged. Otherwise ASCII
// letters are lower-cased, the ideographic full stops (U+3002, U+FF0E,
// U+FF61) separate labels as "." does, and each label that holds a
// non-ASCII character becomes "xn--" followed by its Punycode (RFC 3492).
// Other characters are taken as they are: no Unicode case folding,
// normalisation or validation. nullopt for text that is not UTF-8 or is
// longer than maxNameBytes.
std::optional<std::string> toASCII(std::string_view name);

// The Punycode of one label's code points (RFC 3492, without the "xn--").
std::string punycode(std::u32string_view label);

}  // namespace tw::idna
