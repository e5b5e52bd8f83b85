#include <gtest/gtest.h>

#include "platform/idna.h"

namespace tw {
namespace {

TEST(Punycode, SamplesOfTheRFC) {
  const std::pair<std::u32string, std::string> cases[] = {
      {U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
      {U"\u0033\u5E74\u0042\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
      {U"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067", "d9juau41awczczp"},
      {U"-> $1.00 <-", "-> $1.00 <--"},
      {U"b\u00FCcher", "bcher-kva"},
      {U"", ""},
  };
  for (const auto& [label, want] : cases) EXPECT_EQ(idna::punycode(label), want) << want;
}

TEST(IDNA, ToASCII) {
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Example.COM", "Example.COM"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"b\xC3\xBC" "cher.example", "xn--bcher-kva.example"},
      {"www.B\xC3\xBC" "CHER.Example", "www.xn--bcher-kva.example"},
      {".b\xC3\xBC" "cher.example.", ".xn--bcher-kva.example."},
      // 例子。测试, with the ideographic full stop between the labels.
      {"\xE4\xBE\x8B\xE5\xAD\x90\xE3\x80\x82\xE6\xB5\x8B\xE8\xAF\x95", "xn--fsqu00a.xn--0zwm56d"},
      {"b\xFF" "cher.example", std::nullopt},
      {"\xC3\xBC" + std::string(idna::maxNameBytes - 2, 'a'), "xn--" + std::string(idna::maxNameBytes - 2, 'a') + "-mt7h"},
      {"\xC3\xBC" + std::string(idna::maxNameBytes - 1, 'a'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    EXPECT_EQ(idna::toASCII(c.name), c.want);
  }
}

}  // namespace
}  // namespace tw
