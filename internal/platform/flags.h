// A command-line flag parser. Errors are returned, never acted on: parse()
// neither exits nor panics.
//
// Syntax: "-name", "--name", "-name=value", "--name value"; a boolean flag
// takes a value only after "=" ("-x=false") and is otherwise set to true.
// Parsing stops before the first word that is not a flag and before a lone
// "-", and after "--" (which is consumed); what is left is args().
// "-h", "-help", "--h" and "--help" where no such flag is declared are a help
// request: parse() prints the usage listing on output() and returns
// flagHelpRequested().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"

namespace tw {

// The sentinel parse() returns for a help request ("flag: help requested").
Error flagHelpRequested();

class FlagSet {
 public:
  // Value is a flag of the caller's own kind (funcVar).
  enum class Kind { String, Bool, Int, Int64, Float64, Duration, Value };

  struct Flag {
    std::string name;
    Kind kind;
    std::string usage;
    std::string defValue;  // the default as text ("auto", "false", "0", "30s")
    // The kind word of the usage listing: "string", "int", "float",
    // "duration", "value"; empty for booleans. A `backquoted` word in the
    // usage text replaces it.
    std::string typeName() const;
    bool defaultIsZero() const;
  };

  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& name() const { return name_; }

  // Declares a flag bound to *target, which receives the default at once.
  // Redeclaring a name is a programming error (asserts). Numbers take an
  // optional sign and a base prefix (0x, 0o, 0b, or 0 for octal), with "_"
  // allowed between digits; an int flag refuses a value beyond int as
  // "value out of range".
  void stringVar(std::string* target, std::string name, std::string def, std::string usage);
  void boolVar(bool* target, std::string name, bool def, std::string usage);
  void intVar(int* target, std::string name, int def, std::string usage);
  void int64Var(std::int64_t* target, std::string name, std::int64_t def, std::string usage);
  void float64Var(double* target, std::string name, double def, std::string usage);
  void durationVar(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds def,
                   std::string usage);
  // A flag whose every value is handed to `set`: it takes a
  // value like a text flag, lists as "value", and has no default. An error
  // from `set` becomes "invalid value %q for flag -%s: %v". A repeatable flag
  // appends in `set`.
  void funcVar(std::string name, std::string usage, std::function<Error(const std::string&)> set);

  // Parses `args` (the words after the command). The error texts:
  //   "flag provided but not defined: -%s", "flag needs an argument: -%s",
  //   "invalid value %q for flag -%s: %v", "invalid boolean value %q for -%s: %v",
  //   "bad flag syntax: %s".
  // On an error other than the help request the error text and the usage
  // listing are written on output(), in that order.
  Error parse(const std::vector<std::string>& args);

  // The positional words left after parse().
  const std::vector<std::string>& args() const { return args_; }
  bool parsed() const { return parsed_; }
  // Whether the flag was given on the command line.
  bool isSet(const std::string& name) const;

  // The flags in declaration order, and sorted by byte order of their names.
  const std::vector<Flag>& declared() const;
  std::vector<Flag> sortedFlags() const;
  const Flag* lookup(const std::string& name) const;

  // Where parse() writes its messages; the process's standard error by default.
  void setOutput(Writer* w) { output_ = w; }
  Writer& output() const { return output_ ? *output_ : standardError(); }

  // "Usage of NAME:\n" followed by defaults(); with an empty name "Usage:\n".
  std::string usage() const;
  // The defaults listing: per flag, sorted by name, "  -name type" then
  // "\n    \t" (or "\t" when "  -name type" is at most 4 bytes) and the usage
  // text, with " (default %q)" for texts or " (default %v)" otherwise when
  // the default is not the zero value.
  std::string defaults() const;

 private:
  struct Binding;
  void declare(Flag flag, std::shared_ptr<Binding> binding);
  Error setValue(Binding& b, const std::string& value);
  Error fail(Error err);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::shared_ptr<Binding>> bindings_;
  std::vector<std::string> args_;
  std::vector<std::string> set_;
  bool parsed_ = false;
  Writer* output_ = nullptr;
};

// Durations as text: a sequence of decimal numbers, each with an optional
// fraction and a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), with an
// optional leading sign; "0" alone needs no unit. formatDuration writes
// hours, minutes and seconds from one second up ("1h2m3.5s"), otherwise the
// smallest fitting unit ("1.5ms", "0s").
Expected<std::chrono::nanoseconds> parseDuration(const std::string& text);
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace tw
