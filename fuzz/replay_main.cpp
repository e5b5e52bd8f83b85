// Runs one fuzz harness over saved inputs without libFuzzer:
//
//   fuzz_replay NAME PATH...
//
// feeds every regular file of each directory PATH (or the file PATH itself),
// in name order, to the harness NAME. Built with the normal compiler, so CI
// keeps every corpus entry and every fixed crash input going through it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "replay.h"

namespace {

const tw::fuzz::Harness* findHarness(const char* name) {
  for (std::size_t i = 0; i < tw::fuzz::harnessCount; ++i) {
    if (std::strcmp(tw::fuzz::harnesses[i].name, name) == 0) return &tw::fuzz::harnesses[i];
  }
  return nullptr;
}

bool collect(const char* arg, std::vector<std::filesystem::path>& inputs) {
  std::error_code ec;
  const std::filesystem::path path(arg);
  if (!std::filesystem::is_directory(path, ec)) {
    inputs.push_back(path);
    return true;
  }
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
    if (entry.is_regular_file(ec)) inputs.push_back(entry.path());
  }
  if (ec) std::fprintf(stderr, "cannot list %s: %s\n", arg, ec.message().c_str());
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fuzz_replay NAME PATH...\n");
    return 2;
  }
  const tw::fuzz::Harness* harness = findHarness(argv[1]);
  if (!harness) {
    std::fprintf(stderr, "no harness named %s\n", argv[1]);
    return 2;
  }
  std::vector<std::filesystem::path> inputs;
  for (int i = 2; i < argc; ++i) {
    if (!collect(argv[i], inputs)) return 1;
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 1;
  }
  if (harness->initialize) harness->initialize(&argc, &argv);
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    harness->run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("%s: replayed %zu inputs\n", harness->name, inputs.size());
  return 0;
}
