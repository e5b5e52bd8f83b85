// Decode time of one JSON object against its number of members, as a
// reader of the service's answers meets it (short distinct keys, then the
// same keys repeated), with a record decoder over the result. Run on demand:
//   cmake --build build --target json-object-bench && build/json-object-bench
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/json_decode.h"

namespace {

std::string objectOf(size_t members, bool repeated) {
  std::string text = "{";
  for (size_t i = 0; i < members; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(repeated ? i % 64 : i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

}  // namespace

int main() {
  using namespace tw;
  std::printf("%10s %10s %12s %12s\n", "members", "bytes", "distinct ms", "repeated ms");
  for (size_t members : {1000u, 10000u, 50000u, 120000u, 500000u, 1000000u}) {
    double ms[2] = {0, 0};
    size_t bytes = 0;
    for (int repeated = 0; repeated < 2; ++repeated) {
      std::string text = objectOf(members, repeated != 0);
      bytes = text.size();
      auto start = std::chrono::steady_clock::now();
      auto doc = json::parseDocument(text);
      if (!doc) {
        std::fprintf(stderr, "%s\n", doc.error().text().c_str());
        return 1;
      }
      std::string status;
      json::ObjectDecoder d(*doc, "healthSummary", json::Lenient);
      d.field("status", &status);
      (void)d.finish();
      ms[repeated] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    std::printf("%10zu %10zu %12.1f %12.1f\n", members, bytes, ms[0], ms[1]);
  }
  return 0;
}
