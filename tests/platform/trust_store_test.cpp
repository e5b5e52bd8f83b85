/*
 * Tests how trustStoreFor turns TrustSources into a certificate-authority store. Identical sources
 * return the very same store object, and sources that differ give a different one. Unusable
 * sources fail with libcurl's own error text. Each test calls initCurl first, and bundleOf wraps
 * PEM text as an in-memory bundle.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixtures/fake_service.h"
#include "platform/curl_request.h"
#include "platform/trust_store.h"

namespace tw::http {
namespace {

// Reads the file as bytes, so the PEM text reaches the bundle unchanged.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TrustSources bundleOf(std::string pem) {
  TrustSources sources;
  // The flag, not the text's length, marks the bundle as given, which is how the empty-bundle case
  // below is still tried as a bundle and refused.
  sources.hasBundle = true;
  sources.bundle = std::move(pem);
  return sources;
}

// The authorities are parsed once while they stay the same: every request
// of a run shares the one store.
TEST(TrustStore, SameSourcesShareOneStore) {
  ASSERT_FALSE(initCurl());
  const auto& certs = tw::testing::testCertificates();
  ASSERT_TRUE(certs.error.empty()) << certs.error;
  TrustSources ca = bundleOf(readWhole(certs.caFile));

  auto first = trustStoreFor(ca);
  ASSERT_TRUE(first) << first.error().text();
  auto again = trustStoreFor(ca);
  ASSERT_TRUE(again) << again.error().text();
  // Comparing the raw pointers shows both calls hold one store, not two equal ones.
  EXPECT_EQ(first->get(), again->get());

  // The copy differs only in its folders, which is enough to make a different store.
  TrustSources withFolder = ca;
  withFolder.folders = ::testing::TempDir();
  auto other = trustStoreFor(withFolder);
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_NE(other->get(), first->get());
}

TEST(TrustStore, UnusableSourcesFailInLibcurlsWords) {
  ASSERT_FALSE(initCurl());
  struct Case {
    const char* name;
    TrustSources sources;
    std::string error;
  };
  // Only bundleFile is set, and the expected error names that exact path.
  TrustSources missingFile;
  missingFile.bundleFile = ::testing::TempDir() + "/no-such-bundle.pem";
  const Case cases[] = {
      {"no certificate in the bundle", bundleOf("not a certificate\n"), "tls: error importing CA certificate blob"},
      {"an empty bundle", bundleOf(""), "tls: error importing CA certificate blob"},
      {"a default file that is not there", missingFile,
       "tls: error setting certificate file: " + missingFile.bundleFile},
  };
  for (const Case& c : cases) {
    auto store = trustStoreFor(c.sources);
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace tw::http
