// Bounds shared by the JSON readers.
#pragma once

#include <cstddef>

namespace tw::json {

// The deepest nesting of arrays and objects any reader accepts (the syntax
// check reports it as "exceeded max depth"). json::parse holds it too,
// so neither the builder nor the recursive walks over a finished value
// (encoding, destruction, redaction) can be driven off the stack.
inline constexpr std::size_t maxNestingDepth = 10000;

}  // namespace tw::json
