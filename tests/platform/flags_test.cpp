/*
 * Exercises a Go-style flag set: variables are bound with their defaults, parse() fills them from
 * words and leaves the unparsed rest in args(), and every error is written to the set's output
 * followed by the usage listing. Help words produce a distinct help-requested error that prints
 * only the usage. The same file checks Go-style duration parsing and formatting, and the shortest
 * float formatting and parsing those flags rely on.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/flags.h"
#include "platform/format.h"
#include "platform/strconv.h"

namespace tw {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// A set like the management commands build, with one flag of every kind.
struct Fixture {
  // Targets bound by the constructor; binding assigns each default at once, so a fresh Fixture
  // already holds the defaults.
  std::string mode, out;
  bool yes = false;
  int retry = 0;
  std::int64_t size = 0;
  double ratio = 0;
  nanoseconds timeout{};
  std::vector<std::string> caps;
  // Captures everything the set writes, error messages and usage alike.
  BufferWriter output;
  // The name becomes the usage header, "Usage of service install:".
  FlagSet fs{"service install"};

  // The cap function is called once per occurrence, in order, so repeats accumulate. An error it
  // returns is reported by parse() as an invalid value for -cap.
  Fixture() {
    fs.setOutput(&output);
    fs.stringVar(&mode, "mode", "auto", "install mode");
    fs.stringVar(&out, "O", "", "output file");
    fs.boolVar(&yes, "yes", false, "skip confirmation");
    fs.intVar(&retry, "retry", 2, "retry count");
    fs.int64Var(&size, "size", 0, "byte target");
    fs.float64Var(&ratio, "ratio", 0, "ratio");
    fs.durationVar(&timeout, "timeout", 30s, "overall timeout");
    fs.funcVar("cap", "required capability (repeatable)", [this](const std::string& v) {
      // npos means the value is empty or only spaces; other whitespace is not tested.
      if (v.find_first_not_of(' ') == std::string::npos) return newError("capability must not be empty");
      caps.push_back(v);
      return Error();
    });
  }

  // Renders every target on one line so a case can compare the whole state at once; caps print as
  // [b a].
  std::string state() const {
    return format("mode=%s O=%s yes=%t retry=%d size=%d ratio=%s timeout=%s caps=%v", mode, out, yes, retry, size,
                  formatFloat(ratio), formatDuration(timeout), caps);
  }
};

TEST(Flags, SyntaxAndErrors) {
  const std::string defaults = "mode=auto O= yes=false retry=2 size=0 ratio=0 timeout=30s caps=[]";
  // Integers take 0x, 0b and leading-0 octal prefixes and single underscores between digits: 0x1F
  // is 31, 010 is 8 and 0b101 is 5. 08 is refused as bad octal, 1__0 as a doubled underscore, and
  // 3000000000 as beyond a 32-bit int.
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: parses
    std::vector<std::string> rest;
    std::string state;  // empty: the defaults
  } cases[] = {
      {{}, "", {}, ""},
      {{"-mode", "docker", "x", "-yes"}, "", {"x", "-yes"}, "mode=docker O= yes=false retry=2 size=0 ratio=0 timeout=30s caps=[]"},
      {{"--mode=native", "--yes"}, "", {}, "mode=native O= yes=true retry=2 size=0 ratio=0 timeout=30s caps=[]"},
      // A boolean takes its value only after "=".
      {{"-yes", "false"}, "", {"false"}, "mode=auto O= yes=true retry=2 size=0 ratio=0 timeout=30s caps=[]"},
      {{"-yes=true", "--yes=0"}, "", {}, ""},
      {{"-mode=a=b", "-O="}, "", {}, "mode=a=b O= yes=false retry=2 size=0 ratio=0 timeout=30s caps=[]"},
      // The next word is a value even when it looks like a flag.
      {{"-mode", "--", "x"}, "", {"x"}, "mode=-- O= yes=false retry=2 size=0 ratio=0 timeout=30s caps=[]"},
      {{"-", "-yes"}, "", {"-", "-yes"}, ""},
      {{"", "-yes"}, "", {"", "-yes"}, ""},
      {{"--", "-yes"}, "", {"-yes"}, ""},
      {{"-yes", "--", "--"}, "", {"--"}, "mode=auto O= yes=true retry=2 size=0 ratio=0 timeout=30s caps=[]"},
      {{"-retry", "0x1F", "-size=-1_000", "-ratio", "1e3", "-timeout", "1m30s", "-cap", "b", "--cap=a"}, "", {},
       "mode=auto O= yes=false retry=31 size=-1000 ratio=1000 timeout=1m30s caps=[b a]"},
      {{"-retry", "010", "-size", "0b101", "-ratio", "0x1p-2"}, "", {},
       "mode=auto O= yes=false retry=8 size=5 ratio=0.25 timeout=30s caps=[]"},
      {{"-nope", "x"}, "flag provided but not defined: -nope", {"x"}, ""},
      {{"-mode"}, "flag needs an argument: -mode", {}, ""},
      {{"---x"}, "bad flag syntax: ---x", {"---x"}, ""},
      {{"-=x"}, "bad flag syntax: -=x", {"-=x"}, ""},
      {{"--=x"}, "bad flag syntax: --=x", {"--=x"}, ""},
      {{"-yes=maybe"}, "invalid boolean value \"maybe\" for -yes: parse error", {}, ""},
      {{"-retry", "12a"}, "invalid value \"12a\" for flag -retry: parse error", {}, ""},
      {{"-retry", "08"}, "invalid value \"08\" for flag -retry: parse error", {}, ""},
      {{"-retry", "1__0"}, "invalid value \"1__0\" for flag -retry: parse error", {}, ""},
      {{"-retry", "3000000000"}, "invalid value \"3000000000\" for flag -retry: value out of range", {}, ""},
      {{"-size", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -size: value out of range", {}, ""},
      {{"-ratio", "1e400"}, "invalid value \"1e400\" for flag -ratio: value out of range", {}, ""},
      {{"-ratio", "0x1"}, "invalid value \"0x1\" for flag -ratio: parse error", {}, ""},
      {{"-timeout", "5"}, "invalid value \"5\" for flag -timeout: parse error", {}, ""},
      {{"-timeout=1h 30m"}, "invalid value \"1h 30m\" for flag -timeout: parse error", {}, ""},
      {{"-timeout", "5\u00a0s"}, "invalid value \"5\\u00a0s\" for flag -timeout: parse error", {}, ""},
      {{"-cap", "  "}, "invalid value \"  \" for flag -cap: capability must not be empty", {}, ""},
  };
  // A new Fixture per case, so no value set by one case leaks into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(format("%v", c.args));
    Fixture f;
    Error err = f.fs.parse(c.args);
    // parsed() turns true even when parse() returns an error.
    EXPECT_TRUE(f.fs.parsed());
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(f.output.str(), "");
      EXPECT_EQ(f.fs.args(), c.rest);
      EXPECT_EQ(f.state(), c.state.empty() ? defaults : c.state);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.text(), c.error);
      EXPECT_FALSE(isError(err, flagHelpRequested()));
      // The message comes first, then the usage listing.
      EXPECT_EQ(f.output.str(), c.error + "\n" + f.fs.usage());
      // The rest is checked only where given. After "-nope x" it holds "x", while a word of bad
      // syntax such as "---x" stays in the rest itself.
      if (!c.rest.empty()) {
        EXPECT_EQ(f.fs.args(), c.rest);
      }
    }
  }
}

// A refused value can still change its target: 99999999999 leaves retry clamped at INT32_MAX, "x"
// leaves the timeout at zero, and "2" leaves yes false. Each parse() returns an error, and all
// three run on the same set.
TEST(Flags, RefusedValuesLeaveWhatGoLeaves) {
  Fixture f;
  EXPECT_TRUE(f.fs.parse({"-retry", "99999999999"}));
  EXPECT_EQ(f.retry, INT32_MAX);
  EXPECT_TRUE(f.fs.parse({"-timeout", "x"}));
  EXPECT_EQ(f.timeout, 0s);
  EXPECT_TRUE(f.fs.parse({"-yes=2"}));
  EXPECT_FALSE(f.yes);
}

TEST(Flags, HelpRequestPrintsUsage) {
  // Parsing stops at the help word: -yes before it is applied, while the -mode after it is never
  // reached, so mode keeps "auto". Output is the usage alone, with no message line; "-help=x"
  // counts as help too.
  for (std::string word : {"-h", "-help", "--h", "--help", "-help=x"}) {
    SCOPED_TRACE(word);
    Fixture f;
    Error err = f.fs.parse({"-yes", word, "-mode", "x"});
    EXPECT_EQ(err, flagHelpRequested());
    EXPECT_EQ(err.text(), "flag: help requested");
    EXPECT_EQ(f.output.str(), f.fs.usage());
    EXPECT_TRUE(f.yes);
    EXPECT_EQ(f.mode, "auto");
  }
  // A declared h is an ordinary flag.
  bool h = false;
  // Output goes to the discard writer, so only results are checked.
  FlagSet fs("x");
  fs.setOutput(&discardWriter());
  fs.boolVar(&h, "h", false, "hosts");
  EXPECT_FALSE(fs.parse({"-h"}));
  EXPECT_TRUE(h);
  EXPECT_TRUE(fs.isSet("h"));
  // --help still asks for help, since only h was declared.
  EXPECT_EQ(fs.parse({"--help"}), flagHelpRequested());
}

// The listing is sorted by name. A one-letter flag with no type name stays on its line after a tab
// (-q, -v), while a one-letter flag with a type name (-x string) does not. A backquoted word in
// the usage (`FILE`) becomes the type name and loses its quotes. Each usage line is indented, and
// zero defaults (false, "", 0, 0s) are omitted. String defaults are quoted, and durations are
// formatted, so 60s shows as 1m0s.
TEST(Flags, UsageListing) {
  std::string s;
  bool b = false;
  int i = 0;
  std::int64_t i64 = 0;
  double d = 0;
  nanoseconds dur{};
  FlagSet fs("tw-cli download");
  fs.boolVar(&b, "q", false, "quiet mode");
  fs.boolVar(&b, "json", false, "write machine-readable JSON result");
  fs.boolVar(&b, "v", true, "verbose");
  fs.stringVar(&s, "mode", "auto", "download mode:\nauto or direct");
  fs.stringVar(&s, "O", "", "write document to `FILE`; use - for stdout");
  fs.stringVar(&s, "admin-url", "http://127.0.0.1:5003", "Tarnwick admin base URL");
  fs.stringVar(&s, "x", "", "one letter");
  fs.durationVar(&dur, "timeout", 0s, "overall download timeout; 0 disables it");
  fs.durationVar(&dur, "interval", 60s, "progress/event interval");
  fs.durationVar(&dur, "probe-timeout", 500ms, "race probe time limit");
  fs.intVar(&i, "retry", 2, "retry count per selected download");
  fs.int64Var(&i64, "probe-size", 0, "race probe byte target");
  fs.float64Var(&d, "ratio", 1.5, "a ratio");
  fs.funcVar("require-capability", "required service capability (repeatable)", [](const std::string&) {
    return Error();
  });
  EXPECT_EQ(fs.usage(),
            "Usage of tw-cli download:\n"
            "  -O FILE\n    \twrite document to FILE; use - for stdout\n"
            "  -admin-url string\n    \tTarnwick admin base URL (default \"http://127.0.0.1:5003\")\n"
            "  -interval duration\n    \tprogress/event interval (default 1m0s)\n"
            "  -json\n    \twrite machine-readable JSON result\n"
            "  -mode string\n    \tdownload mode:\n    \tauto or direct (default \"auto\")\n"
            "  -probe-size int\n    \trace probe byte target\n"
            "  -probe-timeout duration\n    \trace probe time limit (default 500ms)\n"
            "  -q\tquiet mode\n"
            "  -ratio float\n    \ta ratio (default 1.5)\n"
            "  -require-capability value\n    \trequired service capability (repeatable)\n"
            "  -retry int\n    \tretry count per selected download (default 2)\n"
            "  -timeout duration\n    \toverall download timeout; 0 disables it\n"
            "  -v\tverbose (default true)\n"
            "  -x string\n    \tone letter\n");

  const FlagSet::Flag* o = fs.lookup("O");
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->typeName(), "FILE");
  EXPECT_EQ(fs.lookup("q")->typeName(), "");
  EXPECT_EQ(fs.lookup("interval")->defValue, "1m0s");
  EXPECT_FALSE(fs.lookup("interval")->defaultIsZero());
  EXPECT_TRUE(fs.lookup("timeout")->defaultIsZero());
  // declared() keeps declaration order, while sortedFlags() sorts by byte, so uppercase O comes
  // before every lowercase name.
  EXPECT_EQ(fs.declared().front().name, "q");
  EXPECT_EQ(fs.sortedFlags().front().name, "O");
  EXPECT_EQ(fs.lookup("nope"), nullptr);

  // An empty set name gives a bare "Usage:" header.
  FlagSet unnamed("");
  unnamed.boolVar(&b, "yes", false, "skip");
  EXPECT_EQ(unnamed.usage(), "Usage:\n  -yes\n    \tskip\n");
}

// Binding overwrites "changed" with the default at once. isSet() is true for a given flag even
// when the value equals its default.
TEST(Flags, IsSetAndTargetsGetDefaults) {
  Fixture f;
  f.mode = "changed";
  FlagSet fs("x");
  fs.stringVar(&f.mode, "mode", "auto", "");
  EXPECT_EQ(f.mode, "auto");
  EXPECT_FALSE(fs.parse({"-mode", "auto", "rest"}));
  EXPECT_TRUE(fs.isSet("mode"));
  EXPECT_FALSE(fs.isSet("other"));
}

// A duration is an optional sign followed by numbers with optional fractions, each with a unit; µs
// is accepted in both the micro-sign and Greek-mu encodings, and no spaces are allowed. For
// example, 2h45m10.5s is 7200 + 2700 + 10.5 = 9910.5 s = 9,910,500,000,000 ns. 3000000h would be
// 1.08e19 ns, beyond INT64_MAX, so it is refused. An unknown unit is quoted up to the next digit
// or dot, hence "h " for "1h 30m", with non-ASCII bytes escaped.
TEST(Durations, ParseAsGo) {
  struct Case {
    std::string text;
    std::int64_t ns;
    std::string error;
  } cases[] = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"+0", 0, ""},
      {"300ms", 300'000'000, ""},
      {"-1.5h", -5'400'000'000'000, ""},
      {"1h30m", 5'400'000'000'000, ""},
      {"2h45m10.5s", 9'910'500'000'000, ""},
      {".5s", 500'000'000, ""},
      {"1.s", 1'000'000'000, ""},
      {"0s", 0, ""},
      {"1us", 1000, ""},
      {"1\xc2\xb5s", 1000, ""},
      {"1\xce\xbcs", 1000, ""},
      {"100ns", 100, ""},
      {"0.3333333333333333333h", 1'200'000'000'000, ""},
      {"9223372036854775807ns", INT64_MAX, ""},
      {"-9223372036854775808ns", INT64_MIN, ""},
      {"", 0, "time: invalid duration \"\""},
      {"-", 0, "time: invalid duration \"-\""},
      {".s", 0, "time: invalid duration \".s\""},
      {"5", 0, "time: missing unit in duration \"5\""},
      {"1x", 0, "time: unknown unit \"x\" in duration \"1x\""},
      {"1e3s", 0, "time: unknown unit \"e\" in duration \"1e3s\""},
      {"3秒", 0, "time: unknown unit \"\\xe7\\xa7\\x92\" in duration \"3\\xe7\\xa7\\x92\""},
      {"1h 30m", 0, "time: unknown unit \"h \" in duration \"1h 30m\""},
      {"1s 30m", 0, "time: unknown unit \"s \" in duration \"1s 30m\""},
      {"1h-30m", 0, "time: unknown unit \"h-\" in duration \"1h-30m\""},
      {"1h.", 0, "time: invalid duration \"1h.\""},
      {"9223372036854775808ns", 0, "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", 0, "time: invalid duration \"3000000h\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = parseDuration(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(d) << d.error().text();
      EXPECT_EQ(d->count(), c.ns);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().text(), c.error);
    }
  }
}

// Durations of a second or more print as hours, minutes and seconds, with the seconds' fraction
// trimmed of trailing zeros. Shorter ones use ms, µs or ns. INT64_MAX nanoseconds prints as
// 2562047h47m16.854775807s.
TEST(Durations, FormatAsGo) {
  struct Case {
    std::int64_t ns;
    std::string text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xc2\xb5s"},
      {2'200'000, "2.2ms"},
      {500'000'000, "500ms"},
      {3'300'000'000, "3.3s"},
      {30'000'000'000, "30s"},
      {60'000'000'000, "1m0s"},
      {245'000'000'000, "4m5s"},
      {245'001'000'000, "4m5.001s"},
      {18'367'001'000'000, "5h6m7.001s"},
      {480'000'000'001, "8m0.000000001s"},
      {-1'500'000'000, "-1.5s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDuration(nanoseconds(c.ns)), c.text);
}

// Shortest %g-style output: 100000 stays plain but 1e6 becomes 1e+06 with a two-digit exponent,
// and 0.0001 stays plain while 0.00001 becomes 1e-05. Infinity prints as +Inf.
TEST(Strconv, FormatFloatShortestG) {
  struct Case {
    double v;
    std::string text;
  } cases[] = {
      {0, "0"},       {-0.0, "-0"},          {1.5, "1.5"},         {100000, "100000"},
      {1e6, "1e+06"}, {123456789, "1.23456789e+08"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {1e21, "1e+21"}, {-2.5e-300, "-2.5e-300"}, {INFINITY, "+Inf"},  {NAN, "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatFloat(c.v), c.text);
}

// v starts at -1 in each case, so the expected 0 on syntax errors shows parseFloat writes 0 then.
// 1e-400 underflows to 0 without error, and the hex form 0x1.8p1 is 1.5 × 2 = 3. "+nan" is
// refused.
TEST(Strconv, ParseFloatAcceptance) {
  struct Case {
    std::string text;
    NumError err;
    double v;
  } cases[] = {
      {"1_000.5", NumError::None, 1000.5}, {"+.5e-1", NumError::None, 0.05}, {"5.", NumError::None, 5},
      {"Infinity", NumError::None, INFINITY}, {"-inf", NumError::None, -INFINITY}, {"1e-400", NumError::None, 0},
      {"0x1.8p1", NumError::None, 3}, {"infin", NumError::Syntax, 0}, {"+nan", NumError::Syntax, 0},
      {"1_", NumError::Syntax, 0}, {"1e", NumError::Syntax, 0}, {".", NumError::Syntax, 0}, {"", NumError::Syntax, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    double v = -1;
    EXPECT_EQ(parseFloat(c.text, &v), c.err);
    EXPECT_EQ(v, c.v);
  }
  // NaN is accepted but cannot equal itself, so it is checked with isnan outside the table.
  double v = 0;
  EXPECT_EQ(parseFloat("NaN", &v), NumError::None);
  EXPECT_TRUE(std::isnan(v));
}

}  // namespace
}  // namespace tw
