/*
 * Checks the image reference parser against Docker's naming rules through three entry points:
 * parseNormalizedNamed, which fills in the Docker Hub domain and the "library/" prefix; parse,
 * which takes the name as written; and tagNameOnly, which completes a normalized reference. Each
 * result is read back through its domain, path, tag and digest fields or its string() form, and
 * each failure through the exact text of its error.
 */
#include <gtest/gtest.h>

#include "platform/image_reference.h"

namespace tw {
namespace {

// A case expects success exactly when error is empty; on success the four expected fields are
// compared, and on failure they are left empty and unused.
struct NormalizedCase {
  std::string input;
  std::string domain, path, tag, digest;  // when the parse succeeds
  std::string error;                      // else its text
};

// Sixty-four lowercase hex digits: a well-formed sha256 digest after "@sha256:", and as a whole
// name the hex string that the parser rejects.
const std::string sha256Hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The length cases sit on both sides of the 255-character bound on the repository path. "a/" plus
// 253 b's is 255 and passes, while 254 b's make 256. A bare name of 247 n's gains "library/" (8
// characters), making 255, and 248 makes 256, so the prefix counts toward the bound but a domain
// such as "registry.example:5000" does not.
TEST(ImageReference, ParseNormalizedNamed) {
  const std::vector<NormalizedCase> cases = {
      // Docker Hub short names.
      {"nginx", "docker.io", "library/nginx", "", "", ""},
      {"nginx:1.25", "docker.io", "library/nginx", "1.25", "", ""},
      {"user/app", "docker.io", "user/app", "", "", ""},
      {"user/app:v1_RC-2.x", "docker.io", "user/app", "v1_RC-2.x", "", ""},
      {"a/b/c", "docker.io", "a/b/c", "", "", ""},
      {"my-app__x/z--w.v", "docker.io", "my-app__x/z--w.v", "", "", ""},
      // A first component that names no valid host is read as part of a path without domain.
      {"a_b.example/app", "", "a_b.example/app", "", "", ""},
      {"index.docker.io/nginx", "docker.io", "library/nginx", "", "", ""},
      {"docker.io/user/app", "docker.io", "user/app", "", "", ""},
      {"registry-1.docker.io/app", "registry-1.docker.io", "app", "", "", ""},
      // Other registries: a first component with ".", ":" or "localhost".
      {"ghcr.io/owner/app:main", "ghcr.io", "owner/app", "main", "", ""},
      {"localhost/app", "localhost", "app", "", "", ""},
      {"localhost:5000/app:1", "localhost:5000", "app", "1", "", ""},
      {"registry.example:5000/team/app", "registry.example:5000", "team/app", "", "", ""},
      {"[::1]:5000/app", "[::1]:5000", "app", "", "", ""},
      {"Registry.Example/app", "Registry.Example", "app", "", "", ""},
      // A one-part name with a port-like suffix is a tag.
      {"localhost:5000", "docker.io", "library/localhost", "5000", "", ""},
      // Digests.
      {"nginx@sha256:" + sha256Hex, "docker.io", "library/nginx", "", "sha256:" + sha256Hex, ""},
      {"nginx:1@sha256:" + sha256Hex, "docker.io", "library/nginx", "1", "sha256:" + sha256Hex, ""},
      {"nginx@sha256:abc", "", "", "", "", "invalid reference format"},
      {"nginx@md5:" + sha256Hex, "", "", "", "", "unsupported digest algorithm"},
      {"nginx@sha256:" + sha256Hex + "00", "", "", "", "", "invalid checksum digest length"},
      {"nginx@sha256:" + std::string(64, 'A'), "", "", "", "", "invalid checksum digest format"},
      // Rejected names.
      {sha256Hex, "", "", "", "", "invalid repository name (" + sha256Hex + "), cannot specify 64-byte hexadecimal strings"},
      {"Nginx", "", "", "", "", "invalid reference format: repository name (library/Nginx) must be lowercase"},
      {"user/App:1", "", "", "", "", "invalid reference format: repository name (user/App) must be lowercase"},
      {"ghcr.io/Owner/app", "", "", "", "", "invalid reference format: repository name (Owner/app) must be lowercase"},
      {"//nginx", "", "", "", "", "invalid reference format"},
      {"nginx:", "", "", "", "", "invalid reference format"},
      {"nginx:-x", "", "", "", "", "invalid reference format"},
      {"nginx:" + std::string(129, 'a'), "", "", "", "", "invalid reference format"},
      {"-nginx", "", "", "", "", "invalid reference format"},
      {"a..b", "", "", "", "", "invalid reference format"},
      {"host:port/app", "", "", "", "", "invalid reference format"},
      {"", "", "", "", "", "invalid reference format"},
      // The length limit counts the repository path ("library/" included), not the domain.
      {"a/" + std::string(253, 'b'), "docker.io", "a/" + std::string(253, 'b'), "", "", ""},
      {"a/" + std::string(254, 'b'), "", "", "", "", "repository name must not be more than 255 characters"},
      {"registry.example:5000/a/" + std::string(253, 'b') + ":1", "registry.example:5000", "a/" + std::string(253, 'b'),
       "1", "", ""},
      {std::string(247, 'n'), "docker.io", "library/" + std::string(247, 'n'), "", "", ""},
      {std::string(248, 'n'), "", "", "", "", "repository name must not be more than 255 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto ref = imageref::parseNormalizedNamed(c.input);
    // ASSERT_FALSE returns from the whole test on failure, so a wrongly accepted input stops every
    // case after it as well.
    if (!c.error.empty()) {
      ASSERT_FALSE(ref);
      EXPECT_EQ(ref.error().text(), c.error);
      continue;
    }
    // When a parse fails unexpectedly, its error text is streamed into the failure message.
    ASSERT_TRUE(ref) << ref.error().text();
    EXPECT_EQ(ref->domain, c.domain);
    EXPECT_EQ(ref->path, c.path);
    EXPECT_EQ(ref->tag, c.tag);
    EXPECT_EQ(ref->digest, c.digest);
  }
}

// A first component counts as a domain here only when it could name a host. "user" can, so it
// becomes the domain, while "a_b.example" holds an underscore and stays part of the path.
TEST(ImageReference, ParseAsWritten) {
  // Without normalisation the first component is a domain only when it can be one.
  auto plain = imageref::parse("user/app:1");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->domain, "user");
  EXPECT_EQ(plain->path, "app");
  // string() rebuilds the reference as it was given, with no domain or prefix added.
  EXPECT_EQ(plain->string(), "user/app:1");

  auto noDomain = imageref::parse("a_b.example/app");
  ASSERT_TRUE(noDomain);
  EXPECT_EQ(noDomain->domain, "");
  EXPECT_EQ(noDomain->path, "a_b.example/app");

  // Without normalisation these errors differ from the normalized ones: the empty name reports a
  // missing component, and the lowercase message carries no repository name.
  EXPECT_EQ(imageref::parse("").error().text(), "repository name must have at least one component");
  EXPECT_EQ(imageref::parse("User/App").error().text(), "repository name must be lowercase");
  EXPECT_EQ(imageref::parse("a b").error().text(), "invalid reference format");
}

// tagNameOnly adds ":latest" only when the reference has neither tag nor digest. An existing tag
// is kept, and a digest is kept with no tag added.
TEST(ImageReference, TagNameOnly) {
  auto named = imageref::parseNormalizedNamed("nginx");
  ASSERT_TRUE(named);
  EXPECT_EQ(imageref::tagNameOnly(*named).string(), "docker.io/library/nginx:latest");
  auto tagged = imageref::parseNormalizedNamed("nginx:1");
  EXPECT_EQ(imageref::tagNameOnly(*tagged).string(), "docker.io/library/nginx:1");
  auto digested = imageref::parseNormalizedNamed("nginx@sha256:" + sha256Hex);
  EXPECT_EQ(imageref::tagNameOnly(*digested).string(), "docker.io/library/nginx@sha256:" + sha256Hex);
}

}  // namespace
}  // namespace tw
