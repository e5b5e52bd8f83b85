/*
 * Parses command-line words against declared flags. Each declaration appends a Flag (name, kind,
 * usage, default text) to flags_ and its Binding (a typed target or a callback) to bindings_ at
 * the same index, so parse() finds a flag by linear search and converts its value through
 * setValue. parse() keeps the words after the last flag in args_ and records each flag it set in
 * set_. On failure it writes the error and the usage listing to output(). defaults() builds that
 * listing from the sorted flags, with unquoteUsage choosing each value's name.
 */
#include "platform/flags.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <functional>
#include <utility>
#include <variant>

#include "platform/format.h"
#include "platform/strconv.h"

namespace tw {
namespace {

// The texts the flag values give for a value they refuse.
Error parseError() {
  static const Error err = newError("parse error");
  return err;
}

Error rangeError() {
  static const Error err = newError("value out of range");
  return err;
}

// Only a range failure gets its own text; every other conversion failure reads as a parse error.
Error numError(NumError e) { return e == NumError::Range ? rangeError() : parseError(); }

// The first `backquoted` word of the usage names the
// value and loses its quotes; otherwise the kind names it.
std::pair<std::string, std::string> unquoteUsage(const FlagSet::Flag& flag) {
  const std::string& usage = flag.usage;
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    // An unpaired backquote is ignored, and the kind names the value instead.
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      // Example: the usage "read `file` first" gives {"file", "read file first"}.
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  switch (flag.kind) {
    // Booleans list no value name, since they take a value only after '='.
    case FlagSet::Kind::Bool: return {"", usage};
    case FlagSet::Kind::String: return {"string", usage};
    case FlagSet::Kind::Int:
    case FlagSet::Kind::Int64: return {"int", usage};
    case FlagSet::Kind::Float64: return {"float", usage};
    case FlagSet::Kind::Duration: return {"duration", usage};
    case FlagSet::Kind::Value: return {"value", usage};
  }
  // Reached only for a kind value outside the enumerators.
  return {"value", usage};
}

// Copies `text` with each non-overlapping occurrence of `from` replaced. The search resumes after
// the matched text, so a `to` containing `from` is not rescanned. Example: "a\nb" with "\n" → "\n
// \t" gives "a\n    \tb".
std::string replaceAll(const std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t pos; (pos = text.find(from, start)) != std::string::npos; start = pos + from.size()) {
    out.append(text, start, pos - start);
    out += to;
  }
  out.append(text, start, std::string::npos);
  return out;
}

}  // namespace

Error flagHelpRequested() {
  static const Error err = newError("flag: help requested");
  return err;
}

// Holds one alternative per kind. The alternative held, not Flag::kind, decides how setValue
// converts a value.
struct FlagSet::Binding {
  std::variant<std::string*, bool*, int*, std::int64_t*, double*, std::chrono::nanoseconds*,
               std::function<Error(const std::string&)>>
      target;
};

std::string FlagSet::Flag::typeName() const { return unquoteUsage(*this).first; }

// Compares the default text with what the kind's zero value prints as. For example, a zero
// duration formats as "0s", so its listing gets no " (default ...)".
bool FlagSet::Flag::defaultIsZero() const {
  switch (kind) {
    case Kind::String:
    case Kind::Value: return defValue.empty();
    case Kind::Bool: return defValue == "false";
    case Kind::Int:
    case Kind::Int64:
    case Kind::Float64: return defValue == "0";
    case Kind::Duration: return defValue == "0s";
  }
  return false;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// flags_ and bindings_ grow together, so an index into one names the same flag in the other. The
// asserts check name syntax and uniqueness only in builds that keep asserts.
void FlagSet::declare(Flag flag, std::shared_ptr<Binding> binding) {
  assert(!flag.name.empty() && flag.name[0] != '-' && flag.name.find('=') == std::string::npos &&
         "flag names neither begin with - nor contain =");
  assert(lookup(flag.name) == nullptr && "flag redefined");
  flags_.push_back(std::move(flag));
  bindings_.push_back(std::move(binding));
}

// The target takes the default at declaration, so it holds the default even if parse() never runs
// or never meets the flag.
void FlagSet::stringVar(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  declare(Flag{std::move(name), Kind::String, std::move(usage), std::move(def)},
          std::make_shared<Binding>(Binding{target}));
}

void FlagSet::boolVar(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  declare(Flag{std::move(name), Kind::Bool, std::move(usage), def ? "true" : "false"},
          std::make_shared<Binding>(Binding{target}));
}

void FlagSet::intVar(int* target, std::string name, int def, std::string usage) {
  *target = def;
  declare(Flag{std::move(name), Kind::Int, std::move(usage), std::to_string(def)},
          std::make_shared<Binding>(Binding{target}));
}

void FlagSet::int64Var(std::int64_t* target, std::string name, std::int64_t def, std::string usage) {
  *target = def;
  declare(Flag{std::move(name), Kind::Int64, std::move(usage), std::to_string(def)},
          std::make_shared<Binding>(Binding{target}));
}

void FlagSet::float64Var(double* target, std::string name, double def, std::string usage) {
  *target = def;
  declare(Flag{std::move(name), Kind::Float64, std::move(usage), formatFloat(def)},
          std::make_shared<Binding>(Binding{target}));
}

void FlagSet::durationVar(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds def,
                          std::string usage) {
  *target = def;
  declare(Flag{std::move(name), Kind::Duration, std::move(usage), formatDuration(def)},
          std::make_shared<Binding>(Binding{target}));
}

// Its default text is always empty, which defaultIsZero counts as zero, so the listing shows no
// default. `set` is called only when parse() meets the flag.
void FlagSet::funcVar(std::string name, std::string usage, std::function<Error(const std::string&)> set) {
  declare(Flag{std::move(name), Kind::Value, std::move(usage), ""},
          std::make_shared<Binding>(Binding{std::move(set)}));
}

Error FlagSet::setValue(Binding& b, const std::string& value) {
  // A refused value still leaves what the conversion
  // produced (zero, or the nearest limit) in the target.
  struct Setter {
    const std::string& value;
    Error operator()(std::string* t) const {
      *t = value;
      return Error();
    }
    Error operator()(bool* t) const { return parseBool(value, t) ? Error() : parseError(); }
    Error operator()(int* t) const {
      // The value is read as a 64-bit number; one beyond this int is
      // refused as out of range rather than cut short.
      std::int64_t v = 0;
      // Base 0 lets the prefix of the text choose the base.
      NumError e = parseInt(value, 0, 64, &v);
      // Example: "3000000000" parses as a 64-bit value but exceeds INT_MAX, so it becomes Range
      // and the target receives INT_MAX.
      if (e == NumError::None && (v > INT_MAX || v < INT_MIN)) e = NumError::Range;
      *t = static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX));
      return e == NumError::None ? Error() : numError(e);
    }
    Error operator()(std::int64_t* t) const {
      NumError e = parseInt(value, 0, 64, t);
      return e == NumError::None ? Error() : numError(e);
    }
    Error operator()(double* t) const {
      NumError e = parseFloat(value, t);
      return e == NumError::None ? Error() : numError(e);
    }
    Error operator()(std::chrono::nanoseconds* t) const {
      auto d = parseDuration(value);
      *t = d ? *d : std::chrono::nanoseconds(0);
      return d ? Error() : parseError();
    }
    // The callback's error passes through unchanged; parse() adds the flag name and value.
    Error operator()(const std::function<Error(const std::string&)>& set) const { return set(value); }
  };
  return std::visit(Setter{value}, b.target);
}

// Prints the error and the usage listing, then hands the error back, so each failing branch of
// parse() is a single return.
Error FlagSet::fail(Error err) {
  // The listing is best effort: the error returned carries the outcome.
  (void)output().write(err.text() + "\n");
  (void)output().write(usage());
  return err;
}

Error FlagSet::parse(const std::vector<std::string>& arguments) {
  // Set even when parsing fails.
  parsed_ = true;
  args_ = arguments;
  size_t next = 0;
  // Every return goes through finish, which drops the words consumed so far. After a value error,
  // args() therefore starts after the failing flag (and its value, if it took one). After a syntax
  // error, the bad word itself leads args().
  auto finish = [&](Error err) {
    args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(next));
    return err;
  };
  while (next < args_.size()) {
    const std::string& s = args_[next];
    if (s.size() < 2 || s[0] != '-') break;  // a positional word or a lone "-"
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++next;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // Refuses words such as "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return finish(fail(errorf("bad flag syntax: %s", s)));

    ++next;
    bool hasValue = false;
    std::string value;
    // The search starts at 1 because an '=' in first place was refused above. "-n=5" gives name
    // "n" and value "5". "-n=" gives an empty value that still counts as given.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }

    size_t index = 0;
    while (index < flags_.size() && flags_[index].name != name) ++index;
    if (index == flags_.size()) {
      // Help is recognised only when no flag of that name is declared, so a declared -h or -help
      // takes precedence.
      if (name == "help" || name == "h") {
        (void)output().write(usage());  // best effort, as in fail()
        return finish(flagHelpRequested());
      }
      return finish(fail(errorf("flag provided but not defined: -%s", name)));
    }

    Binding& binding = *bindings_[index];
    if (flags_[index].kind == Kind::Bool) {
      // A bare boolean never takes the next word: "-v false" sets v to true and leaves "false" as
      // a positional word.
      if (!hasValue) value = "true";
      if (Error err = setValue(binding, value)) {
        return finish(fail(errorf("invalid boolean value %q for -%s: %v", value, name, err)));
      }
    } else {
      // A non-boolean flag without '=' takes the next word whatever it is, even one that begins
      // with '-'.
      if (!hasValue && next < args_.size()) {
        value = args_[next++];
        hasValue = true;
      }
      if (!hasValue) return finish(fail(errorf("flag needs an argument: -%s", name)));
      if (Error err = setValue(binding, value)) {
        return finish(fail(errorf("invalid value %q for flag -%s: %v", value, name, err)));
      }
    }
    // set_ keeps each name once, in the order it was first set. A flag given twice keeps its last
    // value.
    if (std::find(set_.begin(), set_.end(), name) == set_.end()) set_.push_back(name);
  }
  return finish(Error());
}

bool FlagSet::isSet(const std::string& name) const {
  return std::find(set_.begin(), set_.end(), name) != set_.end();
}

const std::vector<FlagSet::Flag>& FlagSet::declared() const { return flags_; }

std::vector<FlagSet::Flag> FlagSet::sortedFlags() const {
  std::vector<Flag> sorted = flags_;
  // Names are unique per set, so the order of the result is fully determined.
  std::sort(sorted.begin(), sorted.end(), [](const Flag& a, const Flag& b) { return a.name < b.name; });
  return sorted;
}

const FlagSet::Flag* FlagSet::lookup(const std::string& name) const {
  for (const Flag& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

std::string FlagSet::usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  return out + defaults();
}

std::string FlagSet::defaults() const {
  std::string out;
  for (const Flag& flag : sortedFlags()) {
    std::string line = "  -" + flag.name;
    auto [typeName, usage] = unquoteUsage(flag);
    if (!typeName.empty()) line += " " + typeName;
    // A one-letter boolean keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Continuation lines of a multi-line usage get the same indent as the first.
    line += replaceAll(usage, "\n", "\n    \t");
    if (!flag.defaultIsZero()) {
      // Only String defaults are quoted. A Value flag never reaches here, since its default text
      // is empty.
      line += flag.kind == Kind::String ? format(" (default %q)", flag.defValue) : " (default " + flag.defValue + ")";
    }
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace tw
