// The README's map of the code names the replaceable hooks with the header
// that declares each: every name listed under "Hooks:" must be declared
// there, so the map cannot name a hook that no longer exists.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/strings.h"
#include "support/read_file.h"

namespace tw {
namespace {

// The text of the README's section `heading`, up to the next heading of
// its level.
std::string section(const std::string& text, const std::string& heading) {
  size_t start = text.find("\n" + heading + "\n");
  if (start == std::string::npos) return "";
  size_t end = text.find("\n## ", start + heading.size() + 2);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The items of every "- Hooks:" list: the text after the colon, then each
// "  - " line below it, each with the indented lines that continue it. A
// list ends at a line that is neither (an empty one, a heading, the next
// "- " entry).
std::vector<std::string> hookItems(const std::string& map) {
  std::vector<std::string> items;
  bool inList = false;
  for (const std::string& line : split(map, "\n")) {
    if (hasPrefix(line, "- Hooks:")) {
      inList = true;
      items.push_back(line.substr(8));
    } else if (inList && hasPrefix(line, "  - ")) {
      items.push_back(line.substr(4));
    } else if (inList && hasPrefix(line, "  ")) {
      items.back() += " " + line;
    } else {
      inList = false;
    }
  }
  return items;
}

// The texts in backticks.
std::vector<std::string> quoted(const std::string& text) {
  std::vector<std::string> out;
  std::vector<std::string> parts = split(text, "`");
  for (size_t i = 1; i + 1 < parts.size(); i += 2) out.push_back(parts[i]);
  return out;
}

bool isHeader(const std::string& word) { return contains(word, "/") && hasSuffix(word, ".h"); }

// The last part of a C++ name (`ns::name`, with "()" after it or not);
// "" for file names and phrases.
std::string hookName(const std::string& word) {
  std::string name;
  for (const std::string& part : split(trimSuffix(word, "()"), "::")) {
    if (part.empty() || !(std::isalpha(static_cast<unsigned char>(part[0])) || part[0] == '_')) return "";
    for (char ch : part)
      if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) return "";
    name = part;
  }
  return name;
}

// The header's text without its comments: a name only mentioned in one is
// not declared.
std::string headerCode(const std::string& header) {
  for (const std::string& root : {std::string(TW_SOURCE_DIR) + "/internal/", std::string(TW_SOURCE_DIR) + "/"}) {
    if (!std::filesystem::exists(root + header)) continue;
    auto text = test::readFile(root + header);
    if (!text) return "";
    std::string code;
    for (const std::string& line : split(*text, "\n")) code += line.substr(0, line.find("//")) + "\n";
    return code;
  }
  return "";
}

bool declares(const std::string& code, const std::string& name) {
  auto word = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; };
  for (size_t at = code.find(name); at != std::string::npos; at = code.find(name, at + 1)) {
    bool before = at > 0 && word(code[at - 1]);
    bool after = at + name.size() < code.size() && word(code[at + name.size()]);
    if (!before && !after) return true;
  }
  return false;
}

// Each name is declared in a header its item names; an item that names
// none ("From service management: ...") points at hooks listed elsewhere
// in the map, so any header of the map's lists will do.
TEST(CodeMap, EveryHookTheMapNamesIsDeclaredInItsHeader) {
  auto readme = test::readFile(std::string(TW_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(readme) << readme.error().text();
  const std::vector<std::string> items = hookItems(section(*readme, "## Map of the code"));
  ASSERT_FALSE(items.empty()) << "no Hooks: lists in the README's map of the code";

  std::set<std::string> allHeaders;
  for (const std::string& item : items)
    for (const std::string& word : quoted(item))
      if (isHeader(word)) allHeaders.insert(word);
  for (const std::string& header : allHeaders) EXPECT_FALSE(headerCode(header).empty()) << header << ": no such header";

  bool anyName = false;
  for (const std::string& item : items) {
    std::vector<std::string> headers, names;
    for (const std::string& word : quoted(item)) {
      if (isHeader(word)) headers.push_back(word);
      else if (std::string name = hookName(word); !name.empty()) names.push_back(name);
    }
    if (headers.empty()) headers.assign(allHeaders.begin(), allHeaders.end());
    for (const std::string& name : names) {
      anyName = true;
      bool found = false;
      for (const std::string& header : headers) found = found || declares(headerCode(header), name);
      EXPECT_TRUE(found) << "`" << name << "` is declared in none of " << join(headers, ", ") << "\n  item: " << item;
    }
  }
  EXPECT_TRUE(anyName) << "the Hooks: lists name no hook";
}

}  // namespace
}  // namespace tw
