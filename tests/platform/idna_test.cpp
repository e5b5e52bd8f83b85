#include <gtest/gtest.h>

#include <chrono>

#include "platform/idna.h"

namespace tw {
namespace {

struct Case {
  std::string name;
  std::optional<std::string> want;
};

void expectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    EXPECT_EQ(idna::toASCII(c.name), c.want);
  }
}

// RFC 3492's samples (section 7.1), each as a one-label name: its Punycode
// behind "xn--", in lower case, as UTS 46 maps the capitals of the samples
// that have them. (A) ends in an Arabic question mark, which IDNA 2008
// disallows, and (H) is longer than a label may be.
TEST(IDNA, SamplesOfRFC3492) {
  expectCases({
      {"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F",
       std::nullopt},
      {"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "xn--ihqwcrb4cv8a8dqg056pqjye"},
      {"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587", "xn--ihqwctvzc91f659drss3x8bo0yb"},
      {"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "xn--proprostnemluvesky-uyb24dma41a"},
      {"\u05DC\u05DE\u05D4\u05D4\u05DD\u05E4\u05E9\u05D5\u05D8\u05DC\u05D0\u05DE\u05D3\u05D1\u05E8\u05D9\u05DD\u05E2"
       "\u05D1\u05E8\u05D9\u05EA",
       "xn--4dbcagdahymbxekheh6e0a7fei0b"},
      {"\u092F\u0939\u0932\u094B\u0917\u0939\u093F\u0928\u094D\u0926\u0940\u0915\u094D\u092F\u094B\u0902\u0928\u0939"
       "\u0940\u0902\u092C\u094B\u0932\u0938\u0915\u0924\u0947\u0939\u0948\u0902",
       "xn--i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd"},
      {"\u306A\u305C\u307F\u3093\u306A\u65E5\u672C\u8A9E\u3092\u8A71\u3057\u3066\u304F\u308C\u306A\u3044\u306E\u304B",
       "xn--n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
      {"\uC138\uACC4\uC758\uBAA8\uB4E0\uC0AC\uB78C\uB4E4\uC774\uD55C\uAD6D\uC5B4\uB97C\uC774\uD574\uD55C\uB2E4\uBA74"
       "\uC5BC\uB9C8\uB098\uC88B\uC744\uAE4C",
       std::nullopt},
      {"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433\u043E\u0432\u043E\u0440"
       "\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438",
       "xn--b1abfaaepdrnnbgefbadotcwatmq2g4l"},
      {"Porqu\u00E9nopuedensimplementehablarenEspa\u00F1ol", "xn--porqunopuedensimplementehablarenespaol-fmd56a"},
      {"T\u1EA1isaoh\u1ECDkh\u00F4ngth\u1EC3ch\u1EC9n\u00F3iti\u1EBFngVi\u1EC7t",
       "xn--tisaohkhngthchnitingvit-kjcr8268qyxafd2f1b9g"},
      {"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "xn--3b-ww4c5e180e575a65lsy2b"},
      {"\u5B89\u5BA4\u5948\u7F8E\u6075-with-SUPER-MONKEYS", "xn---with-super-monkeys-pc58ag80a8qai00g7n9n"},
      {"Hello-Another-Way-\u305D\u308C\u305E\u308C\u306E\u5834\u6240", "xn--hello-another-way--fc4qua05auwb3674vfr0b"},
      {"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B2", "xn--2-u9tlzr9756bt3uc0v"},
      {"Maji\u3067Koi\u3059\u308B5\u79D2\u524D", "xn--majikoi5-783gue6qz075azm5e"},
      {"\u30D1\u30D5\u30A3\u30FCde\u30EB\u30F3\u30D0", "xn--de-jg4avhby1noc0d"},
      {"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067", "xn--d9juau41awczczp"},
      // (S) is ASCII alone: a label of ASCII is never encoded.
      {"-> $1.00 <-", "-> $1.00 <-"},
  });
}

TEST(IDNA, ToASCII) {
  expectCases({
      {"", ""},
      {"Example.COM", "Example.COM"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"b\u00FCcher.example", "xn--bcher-kva.example"},
      {"b\u00FCcher", "xn--bcher-kva"},
      {"\u00FC\u00FD", "xn--tdac"},
      {"Hello\u4E16\u754C", "xn--hello-ck1hg65u"},
      // Unicode case mapping and NFC: the capital, and u with a combining
      // diaeresis, are the same name as the small precomposed letter.
      {"www.B\u00DCCHER.Example", "www.xn--bcher-kva.example"},
      {"bu\u0308cher.example", "xn--bcher-kva.example"},
      {".b\u00FCcher.example.", ".xn--bcher-kva.example."},
      {".M\u00DCLLER.de", ".xn--mller-kva.de"},
      // Non-transitional: the sharp s stays a letter of its own.
      {"fa\u00DF.de", "xn--fa-hia.de"},
      // 例子。测试, with the ideographic full stop between the labels.
      {"\u4F8B\u5B50\u3002\u6D4B\u8BD5", "xn--fsqu00a.xn--0zwm56d"},
      // Refused: not UTF-8, a NUL, a label that begins with "-", a
      // disallowed character, a label or a name too long.
      {"b\xFF" "cher.example", std::nullopt},
      {std::string("b\u00FCcher\0.example", 15), std::nullopt},
      {"-b\u00FCcher.example", std::nullopt},
      {"b\u00FCcher\u2665\uFE0F.example", std::nullopt},
      {"\u00FC" + std::string(55, 'a'), "xn--" + std::string(55, 'a') + "-oxf"},
      {"\u00FC" + std::string(56, 'a'), std::nullopt},
      {"\u00FC" + std::string(idna::maxNameBytes, 'a'), std::nullopt},
  });
}

// A hostile name is refused in bounded time, however long: past the bound
// it is not looked at, and below it no label can be long.
TEST(IDNA, LongNamesAreRefusedQuickly) {
  std::string labels;
  while (labels.size() < idna::maxNameBytes - 8) labels += "\u00FC\u00FD.";
  std::string huge(1 << 20, 'a');
  huge += "\u00FC";
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(idna::toASCII(labels), std::nullopt);
    EXPECT_EQ(idna::toASCII(huge), std::nullopt);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace tw
