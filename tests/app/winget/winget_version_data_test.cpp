/*
 * Covers decoding WinGet version-data documents, given as YAML or as MSZIP-compressed YAML, and
 * the lookups built on them. The pinned-manifest search works by version, the manifest-hash search
 * by path, and a hash search spans the cached version-data files. It also checks the cache paths
 * and address derived from a catalog row and the check of official metadata URLs. Documents are
 * built from the keys sV (schema), vD (entries) and v, rP, s256H (version, path, hash), and each
 * is tested in both forms through the test MSZIP encoder. The tests fix the bounds: 2048 entries,
 * 4194304 bytes and 32 cached files, and every refusal's exact text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/winget/winget_metadata.h"
#include "app/winget/winget_version_data.h"
#include "fixtures/fake_service.h"
#include "platform/strings.h"
#include "support/mszip_encoder.h"

namespace tw {
namespace {

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// One vD entry of the form the decoder maps to Version, Path and SHA256.
std::string entryYAML(const std::string& version, const std::string& path, const std::string& hash) {
  return "- v: " + version + "\n  rP: " + path + "\n  s256H: " + hash + "\n";
}

// `entries` entries, each followed by `ignoredKeys` keys the reader skips.
std::string versionData(size_t entries, const std::string& schema = "1.0", size_t ignoredKeys = 0) {
  // Entry i carries version "1.i" and a path under manifests, all with kHashA.
  std::string doc = "sV: " + schema + "\nvD:\n";
  for (size_t i = 0; i < entries; ++i) {
    doc += entryYAML("1." + std::to_string(i), "manifests/a/Acme/Tool/1." + std::to_string(i) + "/m.yaml", kHashA);
    for (size_t k = 0; k < ignoredKeys; ++k) doc += "  k" + std::to_string(k) + ": ignored\n";
  }
  return doc;
}

TEST(WingetVersionDataTest, DecodesYAMLAndMSZIP) {
  // The unknown top-level key "extra" is ignored in both the plain and the compressed form.
  std::string plain = versionData(3) + "extra:\n  ignored: [1, 2]\n";
  for (const std::string& data : {plain, testing::encodeMSZIP(plain)}) {
    Expected<wingetVersionData> doc = decodeWingetVersionData(data);
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ(doc->Schema, "1.0");
    ASSERT_EQ(doc->Data.size(), 3u);
    EXPECT_EQ(doc->Data[2].Version, "1.2");
    EXPECT_EQ(doc->Data[2].Path, "manifests/a/Acme/Tool/1.2/m.yaml");
    EXPECT_EQ(doc->Data[2].SHA256, kHashA);
  }
  // A large document spans many MSZIP chunks.
  Expected<wingetVersionData> big = decodeWingetVersionData(testing::encodeMSZIP(versionData(2048)));
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->Data.size(), 2048u);
}

TEST(WingetVersionDataTest, NoDocumentWithinTheBoundsIsRefusedForItsSize) {
  // The entry bound with 25 ignored keys in every entry: about 117,000 nodes.
  const std::string manyKeys = versionData(2048, "1.0", 25);
  // Guards the fixture so that this document really is large.
  ASSERT_GT(manyKeys.size(), 600000u);
  // The entry bound, then one ignored key whose flow mapping fills the text
  // up to the size bound at a node per byte (some four million nodes).
  std::string dense = versionData(2048) + "x: {";
  while (dense.size() < wingetVersionDataLimit - 2) dense += "a,";
  dense.back() = '}';
  ASSERT_LE(dense.size(), wingetVersionDataLimit);
  // All three documents decode to 2048 entries, so neither the node count nor the compressed form
  // causes a refusal.
  for (const std::string& data : {manyKeys, testing::encodeMSZIP(manyKeys), dense}) {
    Expected<wingetVersionData> doc = decodeWingetVersionData(data);
    ASSERT_TRUE(doc) << data.size() << ": " << doc.error().text();
    ASSERT_EQ(doc->Data.size(), 2048u);
    EXPECT_EQ(doc->Data[2047].Version, "1.2047");
  }
}

TEST(WingetVersionDataTest, RefusesOutsideItsBounds) {
  std::string packed = testing::encodeMSZIP(versionData(2));
  std::string badMagic = packed;
  // Corrupts the signature, so the bytes are read as YAML (checked at the end).
  badMagic[0] = 'x';
  std::string checkChanged = packed;
  // Flips bit 0x40 of byte 6, the header check byte the error text names.
  checkChanged[6] = static_cast<char>(checkChanged[6] ^ 0x40);
  std::string truncated = packed.substr(0, packed.size() - 3);
  // The expansion succeeds but the text is an unclosed flow sequence, so the YAML reader reports
  // the failure.
  std::string unpackedNotYAML = testing::encodeMSZIP("sV: [1.0\n");
  // The chunks of 1,500 entries without the last one: what is left is still
  // a document, of fewer entries.
  const std::string entries1500 = versionData(1500);
  std::vector<testing::mszipChunk> chunks;
  // Only full 32768-byte chunks with more text after them are taken, so the tail is never added.
  // For 100000 bytes that gives chunks at 0, 32768 and 65536, and 1696 bytes stay missing.
  for (size_t pos = 0; pos + 32768 < entries1500.size(); pos += 32768) {
    chunks.push_back({entries1500.substr(pos, 32768)});
  }
  // At least two chunks make the stream more than a single cut chunk.
  ASSERT_GE(chunks.size(), 2u);
  // The declared size is the full text, so the expanded length falls short of it.
  std::string lastChunkMissing = testing::encodeMSZIPChunks(chunks, int64_t(entries1500.size()));

  struct Case {
    const char* name;
    std::string data;
    std::string message;
  };
  // Empty input fails the size check, not the YAML reader. 4194305 is one byte over the limit,
  // 2049 one entry over, and schema "1" differs from "1.0".
  const Case cases[] = {
      {"empty", "", "official version metadata exceeds its reviewed bounds"},
      {"one byte too large", std::string(4194305, ' '), "official version metadata exceeds its reviewed bounds"},
      {"2049 entries", versionData(2049), "official version metadata is incomplete or exceeds its reviewed bounds"},
      {"no entries", "sV: '1.0'\nvD: []\n", "official version metadata is incomplete or exceeds its reviewed bounds"},
      {"schema 1", versionData(1, "1"), "official version metadata is incomplete or exceeds its reviewed bounds"},
      {"declared size above the bound", testing::encodeMSZIP(versionData(2), 4194305),
       "official compressed version metadata is invalid: native MSZIP expansion exceeds reviewed bound"},
      {"truncated chunk", truncated,
       "official compressed version metadata is invalid: decode native MSZIP metadata: chunk is truncated"},
      {"the last chunk missing", lastChunkMissing,
       "official compressed version metadata is invalid: invalid native MSZIP output size"},
      {"check byte changed", checkChanged,
       "official compressed version metadata is invalid: query native MSZIP output size: buffer header fails its "
       "check byte"},
      {"expanded text not YAML", unpackedNotYAML,
       "official version metadata YAML is invalid: yaml: line 2, column 1: did not find expected ',' or ']' while "
       "parsing a flow sequence"},
      // Bytes without the MSZIP signature were meant as YAML.
      {"vD of the wrong type", "sV: '1.0'\nvD: {v: 1}\n",
       "official version metadata YAML is invalid: \"vD\" is not a sequence"},
      {"YAML cut short", "sV: '1.0'\nvD: [\n",
       "official version metadata YAML is invalid: yaml: line 3, column 1: did not find expected node content while "
       "parsing a flow node"},
  };
  for (const Case& c : cases) {
    Expected<wingetVersionData> doc = decodeWingetVersionData(c.data);
    ASSERT_FALSE(doc) << c.name << ": " << doc->Data.size() << " entries";
    EXPECT_EQ(doc.error().text(), c.message) << c.name;
  }
  // An MSZIP buffer whose signature is damaged is no MSZIP buffer: the YAML
  // reader's failure is the one reported.
  Expected<wingetVersionData> doc = decodeWingetVersionData(badMagic);
  ASSERT_FALSE(doc);
  EXPECT_TRUE(hasPrefix(doc.error().text(), "official version metadata YAML is invalid: yaml: ")) << doc.error().text();
}

// Only the first entry whose version equals the request, compared as exact text, is examined. If
// its path is unsafe the lookup fails even when a later equal entry is sound. Paths must start
// with "manifests/" and contain no "..", "//", trailing "/" or backslash. The hash must be 64
// characters and is lower-cased.
TEST(WingetVersionDataTest, PinnedManifestIsTheFirstEntryOfItsVersion) {
  std::string head = "sV: '1.0'\nvD:\n";
  struct Case {
    const char* name;
    std::string entries;
    std::string version;
    std::string path;     // expected, empty on failure
    std::string message;  // expected failure
  };
  const std::string unsafe = "official version metadata contains an unsafe manifest identity";
  const Case cases[] = {
      {"found, hash lower-cased", entryYAML("2.0", "manifests/x", std::string(64, 'C')), "2.0", "manifests/x", ""},
      {"only the first equal entry counts",
       entryYAML("2.0", "manifests/a/../b.yaml", kHashA) + entryYAML("2.0", "manifests/ok.yaml", kHashA), "2.0", "",
       unsafe},
      {"dot-dot", entryYAML("2.0", "manifests/a/../b.yaml", kHashA), "2.0", "", unsafe},
      {"double slash", entryYAML("2.0", "manifests/a//b.yaml", kHashA), "2.0", "", unsafe},
      {"trailing slash", entryYAML("2.0", "manifests/a/", kHashA), "2.0", "", unsafe},
      {"outside manifests", entryYAML("2.0", "packages/a.yaml", kHashA), "2.0", "", unsafe},
      {"backslash", entryYAML("2.0", "'manifests/a\\b.yaml'", kHashA), "2.0", "", unsafe},
      {"short hash", entryYAML("2.0", "manifests/a.yaml", std::string(63, 'a')), "2.0", "", unsafe},
      {"version compared exactly", entryYAML("2.0", "manifests/a.yaml", kHashA), "2.00", "",
       "requested pinned version is absent from official version metadata"},
  };
  for (const Case& c : cases) {
    Expected<wingetManifestIdentity> m = parseWingetVersionData(head + c.entries, c.version);
    if (c.path.empty()) {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().text(), c.message) << c.name;
      continue;
    }
    ASSERT_TRUE(m) << c.name << ": " << m.error().text();
    EXPECT_EQ(m->path, c.path) << c.name;
    // Only the first case succeeds, and its 64 "C" come back as 64 "c".
    EXPECT_EQ(m->sha256, std::string(64, 'c')) << c.name;
  }
}

TEST(WingetVersionDataTest, ManifestHashLookupSkipsUnsoundEqualPaths) {
  std::string doc = "sV: '1.0'\nvD:\n" + entryYAML("1", "manifests/m.yaml", "nothex") +
                    entryYAML("2", "manifests/m.yaml", std::string(64, 'D')) + entryYAML("3", "manifests/m.yaml", kHashA);
  // The first entry with this path and a sound hash answers. "nothex" is skipped, 64 "D" return as
  // "d", and the later kHashA entry is never reached.
  EXPECT_EQ(findWingetManifestHash(doc, "manifests/m.yaml"), std::string(64, 'd'));
  EXPECT_EQ(findWingetManifestHash(doc, "manifests/other.yaml"), std::nullopt);
  // An unparsable document yields no hash rather than an error.
  EXPECT_EQ(findWingetManifestHash("not: [valid", "manifests/m.yaml"), std::nullopt);
}

TEST(WingetVersionDataTest, VersionDataPathsUseTheIndexedIdentifier) {
  wingetCatalogRow row;
  row.PackageID = "Acme.Tool";
  row.VersionDataSHA256 = "0123abcd" + std::string(56, 'e');
  // The address and cache path use the PackageID and the first 8 characters of VersionDataSHA256,
  // here "0123abcd".
  wingetMetadataLocation loc = wingetVersionDataPaths("/w/root", row);
  EXPECT_EQ(loc.address, "https://cdn.winget.microsoft.com/cache/packages/Acme.Tool/0123abcd/versionData.mszyml");
  EXPECT_EQ(loc.cachePath,
            "/w/root/WinGet/cache/V2_PVD/Microsoft.Winget.Source_8wekyb3d8bbwe/packages/Acme.Tool/0123abcd/"
            "versionData.mszyml");
  // Manifest paths go under V2_M, version data under V2_PVD.
  EXPECT_EQ(wingetManifestCachePath("/w/root", "manifests/a/Acme/Tool/1.0/m.yaml"),
            "/w/root/WinGet/cache/V2_M/Microsoft.Winget.Source_8wekyb3d8bbwe/manifests/a/Acme/Tool/1.0/m.yaml");
}

TEST(WingetVersionDataTest, OfficialMetadataAddresses) {
  // Scheme and host compare case-insensitively. A query (even an empty "?"), a fragment, an
  // explicit port (even 443), http, user information, a longer host and an unparsable URL are all
  // refused.
  const std::pair<const char*, bool> cases[] = {
      {"https://cdn.winget.microsoft.com/cache/packages/A/01234567/versionData.mszyml", true},
      {"HTTPS://CDN.Winget.Microsoft.com/cache/manifests/a.yaml", true},
      {"https://cdn.winget.microsoft.com/cache/x?y=1", false},
      {"https://cdn.winget.microsoft.com/cache/x?", false},
      {"https://cdn.winget.microsoft.com/cache/x#f", false},
      {"https://cdn.winget.microsoft.com:443/cache/x", false},
      {"http://cdn.winget.microsoft.com/cache/x", false},
      {"https://user@cdn.winget.microsoft.com/cache/x", false},
      {"https://cdn.winget.microsoft.com.evil.example/cache/x", false},
      {"https://[::1/cache", false},
  };
  for (const auto& [raw, official] : cases) EXPECT_EQ(metadataURLIsOfficial(raw), official) << raw;
}

class CachedManifestHashTest : public ::testing::Test {
 protected:
  std::string packages() const {
    return dir_.path() + "/WinGet/cache/V2_PVD/Microsoft.Winget.Source_8wekyb3d8bbwe/packages";
  }
  // Writes packages/<id>/01234567/versionData.mszyml, the layout the cache search walks.
  void place(const std::string& id, const std::string& content) {
    std::string folder = packages() + "/" + id + "/01234567";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/versionData.mszyml", std::ios::binary) << content;
  }
  std::string versionDataListing(const std::string& hash) {
    return "sV: '1.0'\nvD:\n" + entryYAML("1.0", "manifests/m.yaml", hash);
  }
  testing::TempDir dir_;
};

// Plain and compressed files are both read. 64 "A" lower-case to kHashA, so the two agreeing
// entries are not ambiguous, and the file listing another path is ignored.
TEST_F(CachedManifestHashTest, FindsTheHashAcrossFiles) {
  place("A.One", versionDataListing(kHashA));
  place("B.Two", testing::encodeMSZIP(versionDataListing(std::string(64, 'A'))));
  place("C.Three", "sV: '1.0'\nvD:\n" + entryYAML("1.0", "manifests/other.yaml", kHashB));
  Expected<std::string> hash = wingetCachedManifestHash(dir_.path(), "manifests/m.yaml");
  ASSERT_TRUE(hash) << hash.error().text();
  EXPECT_EQ(*hash, kHashA);

  Expected<std::string> absent = wingetCachedManifestHash(dir_.path(), "manifests/none.yaml");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), "manifest hash is absent from verified version metadata");
}

TEST_F(CachedManifestHashTest, RefusesAmbiguityLinksAndTooManyFiles) {
  place("A.One", versionDataListing(kHashA));
  place("B.Two", versionDataListing(kHashB));
  // Two files giving different hashes for one path are refused.
  Expected<std::string> ambiguous = wingetCachedManifestHash(dir_.path(), "manifests/m.yaml");
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().text(), "manifest identity is ambiguous across source metadata");

  std::filesystem::remove_all(packages() + "/B.Two");
  // A symlinked directory among the packages is refused even though it holds no version data.
  std::filesystem::create_directory_symlink("/tmp", packages() + "/Z.Link");
  Expected<std::string> linked = wingetCachedManifestHash(dir_.path(), "manifests/m.yaml");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "metadata cache contains a linked object");

  std::filesystem::remove(packages() + "/Z.Link");
  // A.One plus 31 more files make 32, which is accepted. The 33rd file exceeds the bound.
  for (int i = 1; i < 32; ++i) place("P" + std::to_string(100 + i), versionDataListing(kHashA));
  EXPECT_TRUE(wingetCachedManifestHash(dir_.path(), "manifests/m.yaml"));  // 32 files
  place("P200", versionDataListing(kHashA));
  Expected<std::string> many = wingetCachedManifestHash(dir_.path(), "manifests/m.yaml");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().text(), "metadata dependency set exceeds the reviewed bound");
}

TEST_F(CachedManifestHashTest, MissingCacheIsAWalkError) {
  // With no cache directory the search reports the failed lstat of the packages folder.
  Expected<std::string> hash = wingetCachedManifestHash(dir_.path(), "manifests/m.yaml");
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().text(), "lstat " + packages() + ": no such file or directory");
}

}  // namespace
}  // namespace tw
