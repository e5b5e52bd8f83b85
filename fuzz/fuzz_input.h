// Helpers shared by the fuzz harnesses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The input as a list of words split at NUL bytes, as a command line
// arrives.
inline std::vector<std::string> words(std::string_view input) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = input.find('\0', start);
    out.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace tw::fuzz
