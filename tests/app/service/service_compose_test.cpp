/*
 * Tests the line-oriented reading of Tarnwick's docker-compose.yml. TARNWICK_PORT,
 * TARNWICK_ADMIN_PORT and "host:container" port entries become an http admin URL and an https
 * gateway URL. Single list entries are covered by parseDockerComposePortBinding and
 * dockerComposeListValue. ComposeDiscoveryTest points HOME at a temp dir so discovery looks for
 * $HOME/.tarnwick/compose/docker-compose.yml.
 */
#include <gtest/gtest.h>

#include "app/service/compose/compose_deployment.h"
#include "platform/fs.h"
#include "support/service_test_support.h"

namespace tw {
namespace {

using testing::ScopedEnv;

// The file the compose installation writes, on the default ports.
const char* installedComposeFile =
    "services:\r\n"
    "  tarnwick:\r\n"
    "    image: example/tarnwick:latest\r\n"
    "    environment:\r\n"
    "      - TZ=Asia/Shanghai\r\n"
    "      - TARNWICK_PORT=5443\r\n"
    "      - TARNWICK_ADMIN_PORT=5003\r\n"
    "    ports:\r\n"
    "      - \"5443:5443\"\r\n"
    "      - '5003:5003'\r\n"
    "    volumes:\r\n"
    "      - tarnwick-data:/tarnwick-data\r\n"
    "      - tarnwick-config:/tarnwick-config\r\n";

TEST(ComposeParseTest, TargetsFromTheFile) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<healthCheckTargets> want;
  } cases[] = {
      {"installed file", installedComposeFile,
       healthCheckTargets{"http://127.0.0.1:5003", "https://127.0.0.1:5443"}},
      {"host-bound gateway",
       "- TARNWICK_PORT=6443\n- TARNWICK_ADMIN_PORT=5003\n- 127.0.0.1:6443:6443\n- 5003:5003\n",
       healthCheckTargets{"http://127.0.0.1:5003", "https://127.0.0.1:6443"}},
      {"IPv6 host", "- TARNWICK_PORT=5443\n- TARNWICK_ADMIN_PORT=5003\n- [::1]:5443:5443\n- 0.0.0.0:7003:5003\n",
       healthCheckTargets{"http://127.0.0.1:7003", "https://[::1]:5443"}},
      {"wildcard IPv6 host", "- TARNWICK_PORT=5443\n- TARNWICK_ADMIN_PORT=5003\n- [::]:9443:5443/tcp\n",
       healthCheckTargets{"http://127.0.0.1:5003", "https://127.0.0.1:9443"}},
      {"no admin port line", "- TARNWICK_PORT=5443\n- 5443:5443\n- 5003:5003\n", std::nullopt},
      {"no entry for the gateway", "- TARNWICK_PORT=5443\n- TARNWICK_ADMIN_PORT=5003\n- 5003:5003\n",
       healthCheckTargets{"http://127.0.0.1:5003", "https://127.0.0.1:5443"}},
      {"later lines override", "- TARNWICK_PORT=1\n- TARNWICK_PORT= 6443 \n- TARNWICK_ADMIN_PORT=6003\n",
       healthCheckTargets{"http://127.0.0.1:6003", "https://127.0.0.1:6443"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseDockerComposeHealthCheckTargets(c.content);
    // Presence must match before dereferencing either optional.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

// An optional leading host address is kept (IPv6 without brackets), and a "/tcp" suffix is
// dropped. A bare port, a trailing colon, a path-like volume entry and blanks give nullopt.
TEST(ComposeParseTest, PortEntries) {
  using B = dockerComposePortBinding;
  struct Case {
    const char* value;
    std::optional<B> want;
  } cases[] = {
      {"5443:5443/tcp", B{"", "5443", "5443"}},
      {"127.0.0.1:6443:6443", B{"127.0.0.1", "6443", "6443"}},
      {"[::1]:5443:5443", B{"::1", "5443", "5443"}},
      {"5443", std::nullopt},
      {"5443:", std::nullopt},
      {"tarnwick-data:/tarnwick-data", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseDockerComposePortBinding(c.value);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.value;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.value;
    }
  }
  // A list item loses its dash, outer whitespace and both the double and the single quote layers;
  // a "key:" line is not a list value and yields empty.
  EXPECT_EQ(dockerComposeListValue("   - \"'5443:5443'\"  "), "5443:5443");
  EXPECT_EQ(dockerComposeListValue("ports:"), "");
}

// Each test gets a fresh HOME. env_ is optional so it can be set once the temp dir exists, and
// being declared after home_ it is destroyed first, restoring HOME before the dir is removed.
class ComposeDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::makeTempDir("", "tw-cli-test-");
    ASSERT_TRUE(dir.ok());
    home_ = std::move(*dir);
    env_.emplace("HOME", home_.path());
    composeDir_ = home_.path() + "/.tarnwick/compose";
  }

  fs::TempDir home_;
  std::optional<ScopedEnv> env_;
  std::string composeDir_;
};

// Found depends only on the file existing. The expected path list is reported even when nothing is
// deployed, and a compose deployment carries no ListenPort.
TEST_F(ComposeDiscoveryTest, FoundExactlyWhenTheFileExists) {
  auto none = existingDockerComposeDeployment();
  EXPECT_FALSE(none.Found);
  EXPECT_FALSE(none.Err);
  EXPECT_TRUE(dockerComposeHealthCheckTargets().empty());
  EXPECT_EQ(dockerComposeHealthCheckPaths(), std::vector<std::string>{composeDir_ + "/docker-compose.yml"});

  ASSERT_FALSE(fs::mkdirAll(composeDir_));
  ASSERT_FALSE(fs::writeFile(composeDir_ + "/docker-compose.yml", "- TARNWICK_PORT=7443\n- TARNWICK_ADMIN_PORT=7003\n"));
  auto found = existingDockerComposeDeployment();
  EXPECT_TRUE(found.Found);
  EXPECT_FALSE(found.Err);
  EXPECT_EQ(found.Deployment.ComposePath, composeDir_ + "/docker-compose.yml");
  EXPECT_TRUE(found.Deployment.ListenPort.empty());
  EXPECT_EQ(dockerComposeHealthCheckTargets(),
            (std::vector<healthCheckTargets>{{"http://127.0.0.1:7003", "https://127.0.0.1:7443"}}));

  // A file whose ports cannot be read still marks a deployment, with no targets.
  ASSERT_FALSE(fs::writeFile(composeDir_ + "/docker-compose.yml", "services: {}\n"));
  // Unreadable ports keep Found true but produce no health-check targets.
  EXPECT_TRUE(existingDockerComposeDeployment().Found);
  EXPECT_TRUE(dockerComposeHealthCheckTargets().empty());
}

// Only a missing file is "not deployed": a path through a regular file is a
// lookup failure of its own.
TEST_F(ComposeDiscoveryTest, AFileInPlaceOfTheDirectoryIsALookupFailure) {
  // A regular file at ~/.tarnwick makes the stat fail with "not a directory" rather than "not
  // found". That is reported as Err with Found false.
  ASSERT_FALSE(fs::writeFile(home_.path() + "/.tarnwick", "x"));
  auto got = existingDockerComposeDeployment();
  EXPECT_FALSE(got.Found);
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err.text(), "检查 Docker Compose 文件失败: stat " + composeDir_ + "/docker-compose.yml: not a directory");
}

}  // namespace
}  // namespace tw
