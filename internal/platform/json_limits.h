// Bounds shared by the JSON readers.
#pragma once

#include <cstddef>

namespace tw::json {

// The deepest nesting of arrays and objects any reader accepts (the syntax
// check reports it as "exceeded max depth"); the builder holds it too.
// Nothing that walks a value recurses along its depth (the builder, copy,
// destruction and the encoder keep stacks of their own; a record decoder
// goes only as deep as its record), so a document at this depth reads,
// writes and goes away within a 1 MiB thread stack.
inline constexpr std::size_t maxNestingDepth = 10000;

}  // namespace tw::json
