// Number and boolean conversions: what each accepts is stated at its
// declaration; an optional sign is allowed before signed numbers only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tw {

// Why a conversion failed: not a number of the kind at all, or beyond the
// range of the result.
enum class NumError { None, Syntax, Range };

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
bool parseBool(std::string_view text, bool* out);

// Base 0 takes the prefix "0b", "0o", "0x" or a leading "0" (octal) and
// allows "_" between digits. On a range error *out holds the nearest limit,
// on a syntax error 0.
NumError parseInt(std::string_view text, int base, int bitSize, std::int64_t* out);
NumError parseUint(std::string_view text, int base, int bitSize, std::uint64_t* out);

// Decimal and hexadecimal ("0x1p-2") literals, "inf", "infinity", "nan" in
// any letter case, "_" between digits. A value beyond the double range gives
// +-Inf and NumError::Range.
NumError parseFloat(std::string_view text, double* out);

// The shortest decimal text that reads back
// exactly, with an exponent below 1e-4 and from 1e+06 ("1e+06", "1.5e-07").
std::string formatFloat(double v);

}  // namespace tw
