// The flag parser over arbitrary command lines, with every kind of flag.
#include <chrono>

#include "fuzz_input.h"
#include "platform/flags.h"
#include "platform/io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  // Usage and error text from parsing goes to this buffer, never to the terminal.
  BufferWriter sink;
  FlagSet fs("fuzz");
  fs.setOutput(&sink);
  std::string s;
  bool b = false;
  int i = 0;
  std::int64_t i64 = 0;
  double f = 0;
  std::chrono::nanoseconds d{};
  // One variable of each kind, each with its own default, so every value reader of the parser can
  // be reached.
  fs.stringVar(&s, "s", "x", "a `text`");
  fs.boolVar(&b, "b", false, "a boolean");
  fs.intVar(&i, "i", 1, "an int");
  fs.int64Var(&i64, "n", 2, "an int64");
  fs.float64Var(&f, "f", 0.5, "a float");
  fs.durationVar(&d, "d", std::chrono::seconds(30), "a duration");
  // The function flag refuses an empty value, which gives the parser an error coming back from a
  // callback.
  fs.funcVar("v", "a value", [](const std::string& value) { return value.empty() ? newError("empty") : Error(); });
  (void)fs.parse(fuzz::words(fuzz::text(data, size)));
  (void)fs.usage();
  return 0;
}
