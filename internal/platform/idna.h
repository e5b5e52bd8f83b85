// Host names in their ASCII form, the form in which a request's host goes
// on the wire and in which names are compared:
//
//   idna::toASCII("bücher.example")  -> "xn--bcher-kva.example"
//   idna::toASCII("BÜCHER.example")  -> "xn--bcher-kva.example"
//   idna::toASCII("例子。测试")        -> "xn--fsqu00a.xn--0zwm56d"
//   idna::toASCII("Example.COM")     -> "Example.COM" (ASCII stays as it is)
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tw::idna {

// The longest name looked at, in bytes: far past any name whose ASCII form
// could be a DNS name (at most 253 bytes), so that the conversion of a
// hostile name takes bounded time.
inline constexpr size_t maxNameBytes = 1024;

// Whether `name` holds ASCII characters alone: such a name has no other form.
bool isASCII(std::string_view name);

// A name of ASCII characters alone is returned unchanged. Any other name is
// converted by UTS 46 with non-transitional processing (libidn2): the input
// is normalised to NFC and mapped (case folding, the ideographic full stops
// as "."), each label is checked by IDNA 2008's rules and a label that holds
// a non-ASCII character becomes "xn--" and its Punycode. nullopt for text
// that is not UTF-8, is longer than maxNameBytes, holds a NUL, or that the
// rules refuse (a disallowed character, a label over 63 bytes or a name
// over 255 in their ASCII form, a label that begins or ends with "-").
std::optional<std::string> toASCII(std::string_view name);

}  // namespace tw::idna
