// Requests that a local user can send to the servers a tool run opens on
// 127.0.0.1 (the loopback relay and the mise download observer), sent by a
// fake tool while tw-cli runs it: a head with one field of 64 KiB is
// refused (431) or its connection closed, the server goes on serving, the
// child's exit status comes through and the run leaves no file behind.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/tools/tool_gateway.h"
#include "fixtures/fake_service.h"
#include "platform/format.h"
#include "platform/json.h"
#include "platform/strings.h"
#include "support/jvm_project.h"
#include "support/read_file.h"

namespace tw {
namespace {

using testing::FakeService;

// A fake mvn or mise that sends the requests of PROBE_CASES (a JSON list of
// [method, field, size]: a request with one extra header field whose value,
// or whose name, has that size) each on a connection of its own to the
// relay (PROBE_SERVER=relay, through HTTPS_PROXY: a GET of PROBE_GET, a
// CONNECT to PROBE_CONNECT) or to the mise observer (PROBE_SERVER=mise: a
// GET of the Node.js route, file PROBE_GET). Each reply's status code, or
// "closed", goes to a line of PROBE_RECORD; then it exits with PROBE_EXIT.
const char* probeTool = R"py(#!/usr/bin/env python3
import json, os, socket, sys
if sys.argv[1:] == ["--version"]:
    print("mise 2026.5.0 linux-x64 (2026-05-01)")
    sys.exit(0)
env = os.environ
if env["PROBE_SERVER"] == "relay":
    address = env["HTTPS_PROXY"][len("http://"):]
    targets = {"GET": "http://" + env["PROBE_GET"], "CONNECT": env["PROBE_CONNECT"]}
else:
    replacements = json.loads(env["MISE_URL_REPLACEMENTS"])
    route = [v for k, v in replacements.items() if "nodejs\\.org/dist" in k][0]
    rest = route[len("http://"):]
    address, path = rest.split("/", 1)
    targets = {"GET": "/" + path.replace("$1", env["PROBE_GET"])}
host, port = address.rsplit(":", 1)

def status(method, field, size):
    head = "%s %s HTTP/1.1\r\nHost: %s\r\n" % (method, targets[method], address)
    if field == "value":
        head += "X-Probe: " + "v" * size + "\r\n"
    elif field == "name":
        head += "X-" + "n" * (size - 2) + ": 1\r\n"
    head += "Connection: close\r\n\r\n"
    try:
        s = socket.create_connection((host, int(port)), timeout=20)
    except OSError:
        return "closed"
    try:
        s.sendall(head.encode())
        reply = b""
        while b"\r\n" not in reply:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    except OSError:
        return "closed"
    finally:
        s.close()
    words = reply.split(b" ")
    return words[1].decode() if reply.startswith(b"HTTP/1.") and len(words) > 1 else "closed"

with open(env["PROBE_RECORD"], "w") as record:
    for method, field, size in json.loads(env["PROBE_CASES"]):
        record.write(status(method, field, size) + "\n")
sys.exit(int(env["PROBE_EXIT"]))
)py";

struct probeCase {
  std::string method;
  std::string field;  // "value", "name" or "" (none)
  int size;
  std::string want;  // the reply's status code
};

class LocalServerRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.ok()) << svc_.error();
    ws_.write("Tarnwick/service.json", svc_.serviceConfig());
    for (const char* tool : {"bin/mvn", "bin/mise"}) ws_.write(tool, probeTool, 0755);
  }

  // Runs `args` with the fake tool sending `cases` to `server`, GET requests
  // for `get`; the tool exits 7.
  test::ProcessRun probe(const std::vector<std::string>& args, const std::string& server, const std::string& get,
                         const std::vector<probeCase>& cases) {
    json::Value list = json::Value::array();
    for (const probeCase& c : cases) {
      json::Value row = json::Value::array();
      row.push(c.method);
      row.push(c.field);
      row.push(c.size);
      list.push(std::move(row));
    }
    return ws_.run(args, ws_.env({"SSL_CERT_FILE=" + svc_.caFile(), "PROBE_SERVER=" + server,
                                  "PROBE_CASES=" + json::encode(list), "PROBE_RECORD=" + ws_.path("record"),
                                  "PROBE_GET=" + get, "PROBE_CONNECT=" + mavenAuthority(), "PROBE_EXIT=7"},
                                 ws_.path("bin") + ":/usr/bin:/bin"));
  }

  void expectReplies(const std::vector<probeCase>& cases) {
    auto record = test::readFile(ws_.path("record"));
    ASSERT_TRUE(record) << "the fake tool recorded nothing";
    std::vector<std::string> got = split(*record, "\n");
    ASSERT_EQ(got.size(), cases.size() + 1) << *record;
    for (size_t i = 0; i < cases.size(); ++i) {
      const probeCase& c = cases[i];
      EXPECT_EQ(got[i], c.want) << c.method << " with a field " << c.field << " of " << c.size << " bytes";
    }
  }

  std::vector<std::string> tmpEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(ws_.tmp())) names.push_back(e.path().filename());
    return names;
  }

  std::string mavenAuthority() const { return std::string(mavenGatewayHost) + ":" + std::to_string(svc_.gatewayPort()); }

  FakeService svc_{R"({"gateway": {"/dist/v20.0.0/node.tar.gz": {"body": "node"}}})"};
  test::JvmWorkspace ws_;
};

// The relay, reached through Maven's run (which also has a settings file of
// its own in the temporary directory).
TEST_F(LocalServerRequests, RelayRefusesOversizedFieldsAndServesOn) {
  const std::vector<probeCase> cases = {
      {"GET", "value", 65536, "431"},     {"GET", "name", 65536, "431"},
      {"CONNECT", "value", 65536, "431"}, {"CONNECT", "name", 65536, "431"},
      {"GET", "value", 50000, "200"},     {"CONNECT", "value", 50000, "200"},
      {"GET", "", 0, "200"},              {"CONNECT", "", 0, "200"},
  };
  const std::string summary = "127.0.0.1:" + std::to_string(svc_.adminPort()) + "/api/summary";
  auto run = probe({"mvn", "-B", "package"}, "relay", summary, cases);
  EXPECT_EQ(run.exitCode, 7) << run.err;
  EXPECT_NE(run.err.find("tw-cli: TOOL_EXECUTION_FAILED: cannot run mvn: exit status 7"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << run.err;
  expectReplies(cases);
  EXPECT_TRUE(tmpEntries().empty()) << join(tmpEntries(), ", ");
}

TEST_F(LocalServerRequests, MiseObserverRefusesOversizedFieldsAndServesOn) {
  const std::vector<probeCase> cases = {
      {"GET", "value", 65536, "431"},
      {"GET", "name", 65536, "431"},
      {"GET", "value", 50000, "200"},
      {"GET", "", 0, "200"},
  };
  auto run = probe({"mise", "install", "node@20"}, "mise", "v20.0.0/node.tar.gz", cases);
  EXPECT_EQ(run.exitCode, 7) << run.err;
  EXPECT_NE(run.err.find("[tw-cli] mise command failed; original exit status preserved"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("tw-cli: TOOL_EXECUTION_FAILED: cannot run mise: exit status 7"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << run.err;
  expectReplies(cases);
  EXPECT_TRUE(tmpEntries().empty()) << join(tmpEntries(), ", ");
}

}  // namespace
}  // namespace tw
