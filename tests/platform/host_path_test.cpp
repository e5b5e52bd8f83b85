#include <gtest/gtest.h>

#include "platform/host_path.h"

namespace tw {
namespace {

TEST(HostPath, AbsoluteAndContainment) {
  EXPECT_TRUE(hostpath::isAbsolute("/a"));
  EXPECT_FALSE(hostpath::isAbsolute("a/b"));
  EXPECT_FALSE(hostpath::isAbsolute(""));
  EXPECT_FALSE(hostpath::isAbsolute("C:\\a"));

  struct Case {
    const char* root;
    const char* candidate;
    bool within;
    bool withinOrSame;
  } cases[] = {
      {"/cache", "/cache/a.zip", true, true},
      {"/cache/", "/cache//sub/../a.zip", true, true},
      {"/cache", "/cache", false, true},
      {"/cache", "/cache/.", false, true},
      {"/cache", "/cachex/a", false, false},
      {"/cache", "/cache/../etc/passwd", false, false},
      {"/cache", "/Cache/a", false, false},
      {"/", "/a", true, true},
      {"/cache", "cache/a", false, false},
      {"cache", "/cache/a", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hostpath::within(c.root, c.candidate), c.within) << c.root << " " << c.candidate;
    EXPECT_EQ(hostpath::withinOrSame(c.root, c.candidate), c.withinOrSame) << c.root << " " << c.candidate;
  }
  EXPECT_EQ(hostpath::join("/a/b/", "../c"), "/a/c");

  using elements = std::vector<std::string>;
  EXPECT_EQ(hostpath::elementsBelow("/w/", "/w//WinGet/./a/b"), (elements{"WinGet", "a", "b"}));
  EXPECT_EQ(hostpath::elementsBelow("/", "/a/b"), (elements{"a", "b"}));
  EXPECT_EQ(hostpath::elementsBelow("/w", "/w"), elements{});
  EXPECT_EQ(hostpath::elementsBelow("/w", "/wx/a"), elements{});
  EXPECT_EQ(hostpath::elementsBelow("/w", "/w/../a"), elements{});
}

TEST(HostPath, PlainAbsoluteFormAndSiblings) {
  for (const char* good : {"/a", "/scoop/cache/x.zip", "/a/b\\c"}) EXPECT_TRUE(hostpath::validAbsolute(good)) << good;
  for (const char* bad : {"/", "", "a/b", "/a/", "//a", "/a//b", "/a/./b", "/a/..", "C:\\a"})
    EXPECT_FALSE(hostpath::validAbsolute(bad)) << bad;
  EXPECT_FALSE(hostpath::validAbsolute(std::string("/a\0b", 4)));
  EXPECT_FALSE(hostpath::validAbsolute("/a\nb"));

  EXPECT_EQ(hostpath::sibling("/scoop/buckets/main", "extras"), "/scoop/buckets/extras");
  EXPECT_EQ(hostpath::sibling("/main", "extras"), "");
  EXPECT_EQ(hostpath::parent("/scoop/cache/"), "/scoop");
  EXPECT_EQ(hostpath::parent("/scoop"), "/");
}

}  // namespace
}  // namespace tw
