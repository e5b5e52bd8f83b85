// The harnesses the replay program can run, by name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tw::fuzz {

struct Harness {
  const char* name;
  int (*run)(const std::uint8_t* data, std::size_t size);
  int (*initialize)(int* argc, char*** argv);  // may be null
};

extern const Harness harnesses[];
extern const std::size_t harnessCount;

}  // namespace tw::fuzz
