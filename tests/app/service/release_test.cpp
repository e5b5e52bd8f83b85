// The release operations: the version file and its hash lines, local paths,
// the download with its progress line and the SHA-256 check.
#include <gtest/gtest.h>

#include "app/service/download_progress.h"
#include "app/service/paths.h"
#include "app/service/release.h"
#include "fixtures/fake_service.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/sha256.h"
#include "support/service_env.h"

namespace tw {
namespace {

using test::ServiceWorld;

// Distinct 64-character hex strings, the length of a SHA-256 hex digest, so they pass length
// checks.
const std::string hashA(64, 'a');
const std::string hashB(64, 'b');
const std::string hashC(64, 'c');

// For this platform, windows.amd64 as the error text names it, SHA256_WINDOWS_AMD64 wins over
// SHA256_WIN_AMD64, which wins over plain SHA256; an empty specific value falls through to the
// next key.
TEST(VersionFile, HashLineSelection) {
  struct Case {
    std::string file;
    std::string sha;  // "" with `error` set: the selection fails
    std::string error;
  };
  const Case cases[] = {
      {"VERSION=1.2.3\nSHA256=" + hashA + "\nSHA256_WINDOWS_AMD64=" + hashB + "\n", hashB, ""},
      {"VERSION=1.2.3\nSHA256=" + hashA + "\n", hashA, ""},
      {"VERSION=1.2.3\nSHA256=" + hashA + "\nSHA256_WINDOWS_AMD64=\nSHA256_WIN_AMD64=" + hashC + "\n", hashA, ""},
      {"VERSION=1.2.3\nSHA256=" + hashA + "\nSHA256_WIN_AMD64=" + hashC + "\n", hashC, ""},
      {"VERSION=1.2.3\nSHA256_LINUX_ARM_V7=" + hashC + "\n", "", "版本文件未提供当前平台(windows.amd64)的 SHA256"},
      {"VERSION=1.2.3\nSHA256=\n", "", ""},
      {"  VERSION = x\r\nVERSION=2.0 \r\nSHA256=" + hashA + "\r\n# SHA256=" + hashB + "\r\nsha256=" + hashB +
           "\r\nSHA256_WINDOWS=" + hashB + "\r\nSHA256_WINDOWS_AMD64" + hashB,
       hashA, ""},
  };
  for (const auto& c : cases) {
    auto file = parseVersionFile(c.file);
    ASSERT_TRUE(file) << c.file << file.error().text();
    auto sha = selectPlatformSHA256(*file);
    if (!c.error.empty()) {
      EXPECT_EQ(sha.error().text(), c.error);
    } else {
      ASSERT_TRUE(sha) << sha.error().text();
      EXPECT_EQ(*sha, c.sha) << c.file;
    }
  }
  auto crlf = parseVersionFile("VERSION=2.0\r\nSHA256=" + hashA + "\r\n");
  ASSERT_TRUE(crlf);
  // The carriage return is stripped, so the version is "2.0" and not "2.0\r".
  EXPECT_EQ(crlf->Version, "2.0");
  // Only the entries this platform's install may use are kept.
  auto kept = parseVersionFile("VERSION=1\nSHA256_ Windows_AMD64 = x\nSHA256_LINUX_ARM_V7=y\nSHA256_WIN_AMD64=z\n");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Hashes, (std::map<std::string, std::string>{{"windows.amd64", "x"}, {"win.amd64", "z"}}));
}

// A version file is held to its size and its number of lines, wherever it
// comes from; within them, any file reads.
TEST(VersionFile, SizeAndLineBounds) {
  std::string lines;
  // The loop adds the limit minus two lines; with the two head lines the file sits exactly at the
  // limit, and "a\nb\n" pushes it two lines over.
  for (size_t i = 1; i < versionFileLineCountLimit - 1; ++i) lines += "SHA256_OS" + std::to_string(i) + "_ARCH=x\n";
  const std::string head = "VERSION=1\nSHA256=" + hashA + "\n";
  EXPECT_TRUE(parseVersionFile(head + lines)) << versionFileLineCountLimit << " lines";
  const std::string tooMany = "读取版本文件失败: more than 4096 lines";
  EXPECT_EQ(parseVersionFile(head + lines + "a\nb\n").error().text(), tooMany);
  const std::string longLine(60000, 'x');
  std::string large = head;
  while (large.size() <= versionFileLimit) large += longLine + "\n";
  EXPECT_EQ(parseVersionFile(large).error().text(), "读取版本文件失败: file larger than 1048576 bytes");

  // Distinct hash lines without end, over http: refused at the bound, at once.
  std::string repeated;
  for (int i = 0; i < 100; ++i) repeated += "SHA256_OS" + std::to_string(i) + "_ARCH=" + hashB + "\n";
  json::Value answer = json::Value::object();
  answer.set("body", head);
  answer.set("repeat", repeated);
  testing::FakeService svc(testing::adminRouteScript("/version.txt", answer));
  ASSERT_TRUE(svc.ok()) << svc.error();
  ServiceWorld world;
  auto start = Clock::now();
  // The 20 s timeout is far above the 5 s the test allows, so the refusal must come from the line
  // bound while data still arrives.
  auto info = fetchVersionInfo(Context::background().withTimeout(std::chrono::seconds(20)), svc.adminURL() + "/version.txt");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text(), tooMany);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(VersionFile, InvalidFiles) {
  const std::string invalid = "版本文件格式不正确，未找到 VERSION 或 SHA256";
  // Each text lacks a non-empty VERSION or an uppercase SHA256 key; the empty string fails the
  // same way.
  for (const std::string& text : {std::string("VERSION=1.2.3\n"), "SHA256=" + hashA + "\n", std::string("Version=1\nsha256=x\n"),
                                  std::string("VERSION=\nSHA256=x\n"), std::string()}) {
    EXPECT_EQ(parseVersionFile(text).error().text(), invalid) << text;
  }
  // A line one byte under versionFileLineLimit passes with or without a final line feed; one byte
  // more makes the read fail.
  std::string longLine(versionFileLineLimit - 1, 'x');
  EXPECT_TRUE(parseVersionFile("VERSION=1\nSHA256=a\n" + longLine + "\n"));
  EXPECT_TRUE(parseVersionFile("VERSION=1\nSHA256=a\n" + longLine));
  auto tooLong = parseVersionFile("VERSION=1\nSHA256=a\n" + longLine + "x\n");
  EXPECT_EQ(tooLong.error().text().rfind("读取版本文件失败: ", 0), 0u) << tooLong.error().text();
}

TEST(VersionFile, DownloadAddressAndNames) {
  // Only the win name carries ".exe", placed before the arch.
  EXPECT_EQ(releaseBinaryName("win", "amd64"), "OrbfenBooster-win.exe.amd64");
  EXPECT_EQ(releaseBinaryName("linux", "arm64"), "OrbfenBooster-linux.arm64");
  // Candidates are the given os.arch key, the short OS name with the arch, and an alias:
  // windows.amd64 for win, macos.arm64 for darwin.
  EXPECT_EQ(shaKeyCandidates("windows", "win", "amd64", "windows.amd64"),
            (std::vector<std::string>{"windows.amd64", "win.amd64", "windows.amd64"}));
  EXPECT_EQ(shaKeyCandidates("darwin", "darwin", "arm64", "darwin.arm64"),
            (std::vector<std::string>{"darwin.arm64", "darwin.arm64", "macos.arm64"}));
  // The binary name replaces the last path segment of the version address, keeping user info,
  // query and fragment; an address without a path gets the name as its only segment.
  EXPECT_EQ(*releaseDownloadURL(defaultVersionURL), "https://releases.tarnwick.example/bin/OrbfenBooster-win.exe.amd64");
  EXPECT_EQ(*releaseDownloadURL("http://u:p@127.0.0.1:8/a/b/version.txt?token=1#f"),
            "http://u:p@127.0.0.1:8/a/b/OrbfenBooster-win.exe.amd64?token=1#f");
  EXPECT_EQ(*releaseDownloadURL("http://127.0.0.1:8"), "http://127.0.0.1:8/OrbfenBooster-win.exe.amd64");
  EXPECT_EQ(releaseDownloadURL("http://[::1").error().text().rfind("version.txt 地址不合法: ", 0), 0u);
}

TEST(LocalPaths, FileURLsAndPlainPaths) {
  ServiceWorld world;
  std::string file = world.tmp() + "/version.txt";
  test::writeText(file, "x");

  auto url = localPathFromInput(" file://" + file + " ");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->Local);
  EXPECT_EQ(url->Path, file);
  EXPECT_EQ(localPathFromInput(file)->Path, file);
  // A missing plain path, an http address or a blank is not local but still succeeds; a file URL
  // to a missing file, or with an empty path, is an error.
  EXPECT_FALSE(localPathFromInput(world.tmp() + "/missing.txt")->Local);
  EXPECT_FALSE(localPathFromInput("https://127.0.0.1/version.txt")->Local);
  EXPECT_FALSE(localPathFromInput("   ")->Local);
  EXPECT_EQ(localPathFromInput("FILE://" + world.tmp() + "/missing.txt").error().text(),
            "本地文件不存在: " + world.tmp() + "/missing.txt");
  EXPECT_EQ(localPathFromInput("file://").error().text(), "本地文件路径为空: file://");

  // The Windows form of the rule, kept as a text function.
  EXPECT_EQ(windowsPathFromFileURLPath("/C:/releases/version.txt"), "C:\\releases\\version.txt");
  EXPECT_EQ(windowsPathFromFileURLPath("//server/share/v.txt"), "\\\\server\\share\\v.txt");
  EXPECT_EQ(localPathFromFileURLPath("/C:/releases/version.txt"), "/C:/releases/version.txt");
}

TEST(Verification, LengthCaseAndMismatch) {
  ServiceWorld world;
  std::string file = world.tmp() + "/blob";
  test::writeText(file, "tarnwick");
  std::string digest = sha256Hex("tarnwick");
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The expected value is trimmed and compared without regard to case.
  EXPECT_FALSE(verifySHA256(Context::background(), file, " " + upper + "\n"));
  // The length is checked before the file is opened, which is why a missing file gives the length
  // error here.
  EXPECT_EQ(verifySHA256(Context::background(), world.tmp() + "/missing", digest.substr(1)).text(),
            "SHA256 校验值长度不正确: " + digest.substr(1));  // not opened
  EXPECT_EQ(verifySHA256(Context::background(), file, hashA).text(), "校验失败，期望 " + hashA + " 实际 " + digest);
  // 64 'z' characters pass the length check and fail only at the comparison, so they give a
  // mismatch rather than a format error.
  EXPECT_EQ(verifySHA256(Context::background(), file, std::string(64, 'z')).text(), "校验失败，期望 " + std::string(64, 'z') + " 实际 " + digest);
  EXPECT_EQ(verifySHA256(Context::background(), world.tmp() + "/missing", digest).text().rfind("打开文件失败: ", 0), 0u);

  // The command's end stops the hash.
  auto [cancelled, cancel] = Context::background().withCancel();
  // Cancelled before the call, so hashing stops with an error that wraps contextCanceled.
  cancel();
  Error stopped = verifySHA256(cancelled, file, digest);
  EXPECT_EQ(stopped.text(), "计算 SHA256 失败: context canceled");
  EXPECT_TRUE(isError(stopped, contextCanceled()));
}

TEST(Progress, SizesAndLines) {
  // Steps of 1024: below 1024 a whole byte count, otherwise two decimals in the largest unit
  // reached; 1048575 bytes is still 1024.00 KB.
  EXPECT_EQ(humanSize(1023), "1023 B");
  EXPECT_EQ(humanSize(1024), "1.00 KB");
  EXPECT_EQ(humanSize(1048575), "1024.00 KB");
  EXPECT_EQ(humanSize(1048576), "1.00 MB");
  EXPECT_EQ(humanSize(1073741824), "1.00 GB");

  BufferWriter sink, known, unknown;
  progressWriter withTotal(sink, 2048, &known);
  // 512 of 2048 bytes is 25.00%; Finish prints the final line that the 200 ms throttle held back.
  ASSERT_FALSE(withTotal.write(std::string(512, 'x')));  // within 200 ms of creation: no line yet
  EXPECT_EQ(known.str(), "");
  withTotal.Finish();
  EXPECT_EQ(known.str(), "\r下载进度:  25.00% (512 B / 2.00 KB)\n");

  // A total of -1 means the size is unknown, so the line shows only the bytes so far.
  progressWriter withoutTotal(sink, -1, &unknown);
  ASSERT_FALSE(withoutTotal.write("abc"));
  withoutTotal.Finish();
  EXPECT_EQ(unknown.str(), "\r下载进度: 已下载 3 B\n");
  // Every byte passes through to sink: 512 + 3 = 515.
  EXPECT_EQ(sink.str().size(), 515u);
}

// Fetching.

std::string versionFileText(const std::string& sha) { return "VERSION=9.9.9\nSHA256_WINDOWS_AMD64=" + sha + "\n"; }

TEST(FetchVersionInfo, LocalFileAndFileURL) {
  ServiceWorld world;
  std::string dir = world.tmp() + "/release";
  test::writeText(dir + "/version.txt", versionFileText(hashB));
  // A plain path and a file URL both resolve, and the download path is the binary name in the same
  // directory.
  for (const std::string& address : {dir + "/version.txt", "file://" + dir + "/version.txt"}) {
    auto info = fetchVersionInfo(Context::background(), address);
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->Version, "9.9.9");
    EXPECT_EQ(info->SHA256, hashB);
    EXPECT_EQ(info->DownloadURL, dir + "/OrbfenBooster-win.exe.amd64");
  }
  // A missing plain path is an address, and fails as one.
  EXPECT_EQ(fetchVersionInfo(Context::background(), dir + "/none.txt").error().text(),
            "下载版本信息失败: Get \"" + dir + "/none.txt\": unsupported protocol scheme \"\"");
}

TEST(FetchVersionInfo, OverHTTPWithRedirects) {
  // The service has two listeners: admin over plain http, and a gateway over https whose CA file
  // is trusted through SSL_CERT_FILE.
  testing::FakeService svc;  // before the world: its files live outside it
  ASSERT_TRUE(svc.ok()) << svc.error();
  ServiceWorld world;
  std::string admin = svc.adminURL();
  std::string script = R"({"admin": {
      "/rel/bin/version.txt": {"body": )" + json::encode(json::Value(versionFileText(hashC))) + R"(},
      "/moved/version.txt": {"status": 302, "headers": {"Location": "/rel/bin/version.txt"}},
      "/loop": {"status": 302, "headers": {"Location": "/loop"}},
      "/gone/version.txt": {"status": 404}
    },
    "gateway": {
      "/secure/version.txt": {"status": 301, "headers": {"Location": ")" + admin + R"(/rel/bin/version.txt"}},
      "/rel/bin/version.txt": {"body": )" + json::encode(json::Value(versionFileText(hashA))) + R"(}
    }})";
  ASSERT_TRUE(svc.setScript(script));
  test::EnvGuard ca("SSL_CERT_FILE", svc.caFile());
  Context ctx = Context::background();

  auto direct = fetchVersionInfo(ctx, admin + "/rel/bin/version.txt?sig=1");
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(direct->SHA256, hashC);
  // The query string of the version address is carried over to the download address.
  EXPECT_EQ(direct->DownloadURL, admin + "/rel/bin/OrbfenBooster-win.exe.amd64?sig=1");

  auto moved = fetchVersionInfo(ctx, admin + "/moved/version.txt");
  ASSERT_TRUE(moved) << moved.error().text();
  // The download address follows the requested address, not the redirect target, as "/moved/"
  // shows.
  EXPECT_EQ(moved->DownloadURL, admin + "/moved/OrbfenBooster-win.exe.amd64");

  auto secure = fetchVersionInfo(ctx, svc.gatewayURL() + "/rel/bin/version.txt");
  ASSERT_TRUE(secure) << secure.error().text();
  EXPECT_EQ(secure->SHA256, hashA);

  // A redirect from https to plain http is refused.
  auto downgrade = fetchVersionInfo(ctx, svc.gatewayURL() + "/secure/version.txt");
  ASSERT_FALSE(downgrade);
  EXPECT_EQ(downgrade.error().text(), "下载版本信息失败: 拒绝从 https 地址 " + svc.gatewayURL() +
                                          "/secure/version.txt 重定向到非 https 地址 " + admin + "/rel/bin/version.txt");

  EXPECT_EQ(fetchVersionInfo(ctx, admin + "/gone/version.txt").error().text(), "获取版本信息失败，状态码: 404");
  EXPECT_EQ(fetchVersionInfo(ctx, admin + "/loop").error().text(),
            "下载版本信息失败: Get \"/loop\": stopped after 10 redirects");
  // The self-redirect is followed until the client stops; the service records ten requests for
  // /loop.
  size_t hops = 0;
  for (const auto& r : svc.requests()) hops += r.path == "/loop";
  EXPECT_EQ(hops, 10u);
  // A failed connection is reported with the Get prefix.
  EXPECT_EQ(fetchVersionInfo(ctx, "http://127.0.0.1:1/version.txt").error().text().rfind("下载版本信息失败: Get ", 0), 0u);
}

// Answers and addresses the HTTP client refuses: the version file and the
// executable fail once, in the client's words.
TEST(FetchVersionInfo, RefusedAnswersAndAddresses) {
  // A 200000-byte header exceeds the client's 102400-byte header limit, so the version file and
  // the executable both fail on it.
  testing::FakeService svc(R"({"admin": {"/big-header": {"headers": {"X-Big": ")" + std::string(200000, 'a') +
                           R"("}}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  ServiceWorld world;
  Context ctx = Context::background();
  const std::string big = svc.adminURL() + "/big-header";
  const std::string tooLong = "net/http: server response header exceeded 102400 bytes; aborted";
  EXPECT_EQ(fetchVersionInfo(ctx, big).error().text(), "下载版本信息失败: Get \"" + big + "\": " + tooLong);
  BufferWriter out;
  EXPECT_EQ(downloadBinaryWithOutput(ctx, big, &out).error().text(), "下载二进制失败: Get \"" + big + "\": " + tooLong);

  // Malformed addresses fail while the request is built, before any connection, under the
  // create-request prefix.
  EXPECT_EQ(fetchVersionInfo(ctx, "http://127.0.0.1:70000/version.txt").error().text(),
            "创建版本信息请求失败: parse \"http://127.0.0.1:70000/version.txt\": invalid port \":70000\" after host");
  EXPECT_EQ(fetchVersionInfo(ctx, "http://[test.com]/version.txt").error().text(),
            "创建版本信息请求失败: parse \"http://[test.com]/version.txt\": invalid IPv6 host");
  EXPECT_EQ(downloadBinaryWithOutput(ctx, "http://127.0.0.1:5003http:/x.exe", &out).error().text(),
            "创建下载请求失败: parse \"http://127.0.0.1:5003http:/x.exe\": invalid port \":5003http:\" after host");
  // None of these failures leaves a temporary file behind.
  EXPECT_TRUE(world.tmpEntries().empty());
}

TEST(Download, ProgressLinesAndTemporaryFiles) {
  testing::FakeService svc(R"({"admin": {
      "/bin/sized": {"body_size": 3000},
      "/bin/missing": {"status": 404}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  ServiceWorld world;
  BufferWriter out;

  auto sized = downloadBinaryWithOutput(Context::background(), svc.adminURL() + "/bin/sized", &out);
  ASSERT_TRUE(sized) << sized.error().text();
  EXPECT_EQ(test::readText(*sized), std::string(3000, 'x'));
  // 3000 bytes shows as 0.00 MB in the size line and as 2.93 KB (3000 / 1024) in the progress
  // line.
  EXPECT_EQ(out.str(), "\n=== 下载文件 ===\n文件大小: 0.00 MB\n\r下载进度: 100.00% (2.93 KB / 2.93 KB)\n");
  // The download lands in a temporary file named with a "tarnwick-" prefix, which the caller
  // removes.
  EXPECT_EQ(sized->rfind(world.tmp() + "/tarnwick-", 0), 0u);
  ::unlink(sized->c_str());

  // A 404 is reported with its status code and leaves no temporary file.
  EXPECT_EQ(downloadBinaryWithOutput(Context::background(), svc.adminURL() + "/bin/missing", &out).error().text(),
            "下载失败，状态码: 404");
  EXPECT_TRUE(world.tmpEntries().empty());

  // A local executable is copied without any line.
  BufferWriter quiet;
  test::writeText(world.root() + "/local.exe", "binary");
  auto copied = downloadBinaryWithOutput(Context::background(), world.root() + "/local.exe", &quiet);
  ASSERT_TRUE(copied);
  EXPECT_EQ(test::readText(*copied), "binary");
  EXPECT_EQ(quiet.str(), "");
  (void)fs::removeFile(*copied);

  // The command's end stops the copy, and the partial copy goes.
  auto [cancelled, cancel] = Context::background().withCancel();
  cancel();
  auto stopped = downloadBinaryWithOutput(cancelled, world.root() + "/local.exe", &quiet);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "复制本地二进制失败: context canceled");
  EXPECT_TRUE(world.tmpEntries().empty());
}

}  // namespace
}  // namespace tw
