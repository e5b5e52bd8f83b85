// The direct transfer against a local origin: to a file and to standard
// output, the failure kinds with their retries, and the output file rules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "download_support.h"
#include "test_server.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;

// The body is 3 * 1048576 + 123 = 3145851 bytes, which progress and the summary show as 3.0MB. The
// output path sits under two directories that do not exist yet, so this run must create them.
TEST(DownloadDirect, ToFileAndToStandardOutput) {
  TestServer origin;
  const std::string body = testBytes(3 * 1048576 + 123);
  origin.route("/pkg/file.bin", serveBody(body));
  auto dir = privateDir();
  const std::string out = dir.path() + "/new/sub/file.bin";

  // One run covers three things together: the file output, the JSON result on standard output, and
  // plain progress on standard error.
  DownloadRun run = runDownload({"--mode", "direct", "--json", "--progress", "plain", "-O", out, origin.url("/pkg/file.bin")});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(readFileOr(out), body);
  // Only the final name is in the new directory, so no temporary file remains after a success.
  EXPECT_EQ(dirNames(dir.path() + "/new/sub"), std::vector<std::string>{"file.bin"});
  EXPECT_EQ(text(run.result, "status"), "ok");
  EXPECT_EQ(text(run.result, "strategy"), "direct");
  EXPECT_EQ(text(run.result, "selected"), "origin");
  EXPECT_EQ(text(run.result, "output_path"), out);
  EXPECT_EQ(number(run.result, "bytes"), static_cast<long long>(body.size()));
  ASSERT_EQ(attempts(run.result).size(), 1u);
  // The key order of the JSON objects is checked as well: an attempt ends with "selected" and the
  // result begins with "status".
  EXPECT_EQ(keys(attempts(run.result)[0]).back(), "selected");
  EXPECT_EQ(keys(run.result).front(), "status");
  // Plain progress lines start with "[download] " and show the bytes so far over the total, such
  // as "...KB/3.0MB ".
  EXPECT_TRUE(run.err.starts_with("[download] ") && run.err.find("KB/3.0MB ") != std::string::npos) << run.err;
  // The done line starts on a line of its own after the progress lines. It names the path and the
  // rounded size.
  EXPECT_NE(run.err.find("\n[done] " + out + " 3.0MB"), std::string::npos) << run.err;

  // This run uses the "--flag=value" spelling where the first used "--flag value". "-O -" sends
  // the body to standard output.
  DownloadRun streamed = runDownload({"--mode=direct", "-O", "-", "--progress=none", origin.url("/pkg/file.bin")});
  EXPECT_EQ(streamed.code, 0);
  EXPECT_TRUE(streamed.out == body) << streamed.out.size();
  // Without --json, the summary is one human line on standard error, and a stream has no output
  // path to name.
  EXPECT_TRUE(streamed.err.starts_with("download ok: strategy=direct selected=origin size=3.0MB avg=")) << streamed.err;
  EXPECT_EQ(streamed.err.find("output="), std::string::npos);
  // Each of the two runs so far made exactly one request, so neither was retried.
  EXPECT_EQ(origin.hits("/pkg/file.bin"), 2);

  // -q with --json: the result only.
  DownloadRun quiet = runDownload({"--mode=direct", "-q", "--json", "-O", dir.path() + "/q.bin", origin.url("/pkg/file.bin")});
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(text(quiet.result, "status"), "ok");
}

// The working directory changes to the private directory. A run without -O names its file after
// the URL's last path element, so the file lands there.
TEST(DownloadDirect, NameFromTheURLStaysInTheCurrentDirectory) {
  TestServer origin;
  origin.route("/dir/my%20file.txt", serveBody("spaced"));
  origin.route("/etc/passwd", serveBody("decoded"));
  origin.route("/", serveBody("root"));
  auto dir = privateDir();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  EXPECT_EQ(runDownload({"--mode=direct", "-q", origin.url("/dir/my%20file.txt")}).code, 0);
  // The file name is percent-decoded, so "%20" becomes a blank, while the request keeps the
  // encoded target.
  EXPECT_EQ(readFileOr(dir.path() + "/my file.txt"), "spaced");
  EXPECT_EQ(origin.requests().back().target, "/dir/my%20file.txt");
  // "%2F" decodes to a separator before the last element is taken.
  EXPECT_EQ(runDownload({"--mode=direct", "-q", origin.url("/etc%2Fpasswd")}).code, 40);
  // The failed run leaves no temporary file behind in the directory.
  EXPECT_EQ(synLeftovers(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(runDownload({"--mode=direct", "-q", origin.url("/")}).code, 0);
  // A path ending in "/" has no last element, so the file is named index.html.
  EXPECT_EQ(readFileOr(dir.path() + "/index.html"), "root");
  // A name whose decoded form holds a line feed stays one line of the
  // report: it cannot add a line of its own after the result.
  origin.route("/report%0adownload%20failed:%20x", serveBody("forged"));
  DownloadRun forged = runDownload({"--mode=direct", "--progress=plain", origin.url("/report%0adownload%20failed:%20x")});
  EXPECT_EQ(forged.code, 0) << forged.err;
  // On disk the name keeps its real line feed; only the report escapes it.
  EXPECT_EQ(readFileOr(dir.path() + "/report\ndownload failed: x"), "forged");
  // The report writes the line feed as a backslash and an n. This keeps the done line and the
  // summary's output= field each on one line.
  EXPECT_NE(forged.err.find("[done] report\\ndownload failed: x 6B"), std::string::npos) << forged.err;
  EXPECT_NE(forged.err.find(" output=report\\ndownload failed: x\n"), std::string::npos) << forged.err;
  // No raw line feed comes before "download failed", so the name cannot pose as a failure line of
  // its own.
  EXPECT_EQ(forged.err.find("\ndownload failed"), std::string::npos) << forged.err;
  // Blanks written as such are sent escaped, as the URL form writes them,
  // on the first attempt.
  origin.route("/q", serveBody("queried"));
  // Each pair holds the URL as given and the request target the origin must receive for it.
  const std::pair<std::string, std::string> blanks[] = {{"/dir/my file.txt", "/dir/my%20file.txt"},
                                                        {"/q?x=a b", "/q?x=a%20b"}};
  for (const auto& [given, sent] : blanks) {
    // Counting requests before and after the run shows that the escaped form went out on the first
    // attempt, with no retry.
    int before = static_cast<int>(origin.requests().size());
    DownloadRun run = runDownload({"--mode=direct", "--json", "--progress=none", "-O", "blank.out", origin.url(given)});
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(static_cast<int>(origin.requests().size()), before + 1) << given;
    EXPECT_EQ(origin.requests().back().target, sent);
    // The attempt records the URL as given, with its blanks, not the escaped form that was sent.
    EXPECT_EQ(text(attempts(run.result).at(0), "url"), origin.url(given));
  }
  // Both loop runs wrote blank.out; the second run's body replaced the first.
  EXPECT_EQ(readFileOr(dir.path() + "/blank.out"), "queried");
  // Moving back to "/" means the process no longer runs inside this test's directory.
  ASSERT_EQ(::chdir("/"), 0);
}

// Describes one failing origin and the result expected from it. Every case in the table must end
// with exit code 40.
struct FailureCase {
  std::string name;
  std::function<void(TestServer&)> setUp;
  std::vector<std::string> flags;
  std::string kind;
  // This is the start of the result's error text. Several cases only pin the leading "Get \"" of
  // the HTTP client's message.
  std::string errorPrefix;
  // This is the number of attempt records. Cases with no --retry flag expect 3; cases with --retry
  // N expect N + 1.
  int attempts;
  // The http_status of the last attempt, or 0 where no response status was read.
  int httpStatus = 0;
  int hits = -1;  // requests the origin sees; -1: one per attempt
  // An empty suffix matches any text, so only a case that sets this field checks how the error
  // ends.
  std::string errorSuffix = "";
};

// Each case gets its own origin and directory. It also gets an existing keep.bin holding "older",
// which the failure must leave untouched.
TEST(DownloadDirect, FailureKindsWithRetries) {
  const std::string body = testBytes(200000);
  std::vector<FailureCase> cases = {
      {"404", [](TestServer& s) { s.route("/f", serveStatus(404, "Not Found", "missing")); }, {},
       "http_status", "unexpected HTTP status 404 Not Found", 3, 404},
      {"custom reason", [](TestServer& s) { s.route("/f", serveStatus(503, "Busy Now")); }, {"--retry", "0"},
       "http_status", "unexpected HTTP status 503 Busy Now", 1, 503},
      {"truncated", [&](TestServer& s) { s.route("/f", serveTruncated(body, 5000)); }, {},
       "connection", "unexpected EOF", 3},
      {"stalled body", [&](TestServer& s) { s.route("/f", serveGated(body, 1000, s.gate())); },
       {"--read-timeout", "200ms", "--retry", "1"}, "timeout", "read timeout after 200ms: i/o timeout", 2},
      {"no header", [&](TestServer& s) { s.route("/f", serveAfter(s.gate(), serveBody(body))); },
       {"--read-timeout", "200ms", "--retry", "0"}, "timeout", "Get \"", 1},
      {"low speed", [&](TestServer& s) { s.route("/f", serveSlowly(body, 1000, 20ms)); },
       {"--low-speed-limit", "1000000", "--low-speed-time", "200ms", "--retry", "0"}, "low_speed", "download speed ",
       1},
      {"overall timeout", [&](TestServer& s) { s.route("/f", serveGated(body, 1000, s.gate())); },
       // Attempts after the deadline fail at once, without a request.
       {"--timeout", "300ms"}, "timeout", "Get \"", 3, 0, 1},
      {"header over libcurl's limit",
       [](TestServer& s) {
         s.route("/f", [](const HTTPRequest&, Conn& c) {
           // Sends a single header line of over 200000 bytes, more than the 102400-byte limit
           // named in the expected error.
           c.respond(200, "OK", "body", {"X-Big: " + std::string(200000, 'a')});
         });
       },
       {"--retry", "0"}, "unknown", "Get \"", 1, 0, -1,
       ": net/http: server response header exceeded 102400 bytes; aborted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer origin;
    // setUp runs against this case's own origin, so routes and gates do not carry over from one
    // case to the next.
    c.setUp(origin);
    auto dir = privateDir();
    const std::string out = dir.path() + "/keep.bin";
    // fs::writeFile returns a falsy error on success, hence ASSERT_FALSE.
    ASSERT_FALSE(fs::writeFile(out, "older"));
    std::vector<std::string> args = {"--mode=direct", "--json", "--progress=none", "-O", out};
    // The case's flags go after the common ones and before the URL.
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(origin.url("/f"));
    DownloadRun run = runDownload(args);
    EXPECT_EQ(run.code, 40) << run.out;
    EXPECT_EQ(text(run.result, "status"), "failed");
    EXPECT_EQ(text(run.result, "error_kind"), c.kind);
    EXPECT_TRUE(text(run.result, "error").starts_with(c.errorPrefix)) << text(run.result, "error");
    EXPECT_TRUE(text(run.result, "error").ends_with(c.errorSuffix)) << text(run.result, "error");
    ASSERT_EQ(static_cast<int>(attempts(run.result).size()), c.attempts);
    EXPECT_EQ(number(attempts(run.result).back(), "http_status"), c.httpStatus);
    EXPECT_EQ(text(attempts(run.result).back(), "error_kind"), c.kind);
    // Origin hits separate attempts that sent a request from attempts that failed before sending
    // one.
    EXPECT_EQ(origin.hits("/f"), c.hits < 0 ? c.attempts : c.hits);
    EXPECT_EQ(readFileOr(out), "older");
    // A failure leaves no temporary file: the directory holds only the older file.
    EXPECT_EQ(dirNames(dir.path()), std::vector<std::string>{"keep.bin"});
    EXPECT_EQ(run.err, "");  // --json: no human line
  }
}

TEST(DownloadDirect, RefusedConnectionAndLowSpeedText) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/f";
  DownloadRun refused = runDownload({"--mode=direct", "--json", "-O", "-", "--progress=none", url});
  // --json with -O - is refused; a file destination instead:
  EXPECT_EQ(refused.code, 1);
  auto dir = privateDir();
  DownloadRun run = runDownload({"--mode=direct", "--json", "--progress=none", "-O", dir.path() + "/x", url});
  // Same refused URL as above, now with a file destination so that --json is accepted.
  EXPECT_EQ(run.code, 40);
  EXPECT_EQ(text(run.result, "error_kind"), "connection");
  EXPECT_EQ(text(run.result, "error"), "Get \"" + url + "\": dial tcp 127.0.0.1:" + url.substr(17, url.find("/f") - 17) +
                                           ": connect: connection refused");
  // A refused connection counts as retryable, so the default retries give 3 attempts.
  EXPECT_EQ(attempts(run.result).size(), 3u);

  TestServer slow;
  slow.route("/f", serveSlowly(testBytes(100000), 500, 50ms));
  DownloadRun lowSpeed = runDownload({"--mode=direct", "--json", "--progress=none", "--retry=0", "--low-speed-limit",
                                      "50000", "--low-speed-time", "300ms", "-O", dir.path() + "/y", slow.url("/f")});
  std::string message = text(lowSpeed.result, "error");
  // atoi reads the digits after the 15-character "download speed " prefix and stops at the blank
  // before "B/s".
  int speed = std::atoi(message.c_str() + std::string("download speed ").size());
  // The speed must be measured as nonzero yet stay under the 50000 B/s limit. The bounds are wide
  // so timing noise does not fail the test.
  EXPECT_GT(speed, 5000);
  EXPECT_LT(speed, 50000);
  EXPECT_TRUE(message.ends_with(" B/s below limit 50000 B/s")) << message;
}

// Bytes written to standard output cannot be taken back. So a stream is retried only while nothing
// has been written yet.
TEST(DownloadDirect, StreamRetriesOnlyBeforeTheFirstByte) {
  const std::string body = testBytes(100000);
  TestServer origin;
  origin.route("/cut", serveTruncated(body, 40000));
  origin.route("/gone", serveStatus(404, "Not Found"));
  DownloadRun cut = runDownload({"--mode=direct", "-O", "-", "--progress=none", origin.url("/cut")});
  EXPECT_EQ(cut.code, 40);
  // The first 40000 bytes stay on standard output, the error follows on standard error, and no
  // retry is made.
  EXPECT_EQ(cut.out, body.substr(0, 40000));
  EXPECT_EQ(cut.err, "download failed: unexpected EOF\n");
  EXPECT_EQ(origin.hits("/cut"), 1);
  DownloadRun gone = runDownload({"--mode=direct", "-O", "-", "--progress=none", origin.url("/gone")});
  EXPECT_EQ(gone.code, 40);
  EXPECT_EQ(gone.out, "");
  // The 404 arrives before any body byte, so all 3 attempts run and standard output stays empty.
  EXPECT_EQ(origin.hits("/gone"), 3);
}

TEST(DownloadDirect, EmptyBodyAndRedirects) {
  TestServer origin;
  origin.route("/empty", serveBody(""));
  origin.route("/moved", [](const HTTPRequest&, Conn& c) { c.respond(302, "Found", "", {"Location: /real"}); });
  origin.route("/real", serveBody("real body"));
  origin.route("/to-file", [](const HTTPRequest&, Conn& c) {
    c.respond(302, "Found", "", {"Location: file:///etc/hostname"});
  });
  auto dir = privateDir();
  DownloadRun empty = runDownload({"--mode=direct", "--json", "-O", dir.path() + "/empty", origin.url("/empty")});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(readFileOr(dir.path() + "/empty"), "");
  // An empty body still counts as a success: it creates an empty file and reports 0 bytes.
  EXPECT_EQ(number(empty.result, "bytes"), 0);

  DownloadRun moved = runDownload({"--mode=direct", "-q", "-O", dir.path() + "/moved", origin.url("/moved")});
  EXPECT_EQ(moved.code, 0);
  // The relative Location of the 302 is followed to /real.
  EXPECT_EQ(readFileOr(dir.path() + "/moved"), "real body");

  origin.route("/loop", [](const HTTPRequest&, Conn& c) { c.respond(302, "Found", "", {"Location: /loop"}); });
  DownloadRun loop = runDownload({"--mode=direct", "--json", "--retry=0", "-O", dir.path() + "/loop", origin.url("/loop")});
  // The HTTP client's text: the end of the chain names the last Location.
  EXPECT_EQ(text(loop.result, "error"), "Get \"/loop\": stopped after 10 redirects");
  // Ten hits: the client stops after its tenth redirect, and --retry=0 prevents any further
  // attempt.
  EXPECT_EQ(origin.hits("/loop"), 10);

  // Only http and https are fetched, redirects included.
  DownloadRun refused = runDownload({"--mode=direct", "--json", "--retry=0", "-O", dir.path() + "/f", origin.url("/to-file")});
  EXPECT_EQ(refused.code, 40);
  // The refused redirect creates no output file at all.
  EXPECT_FALSE(fs::exists(dir.path() + "/f"));
  EXPECT_EQ(text(refused.result, "error"), "Get \"file:///etc/hostname\": unsupported protocol scheme \"file\"");
}

TEST(DownloadDirect, TemporaryFileNeverFollowsALink) {
  TestServer origin;
  origin.route("/f", serveBody("payload"));
  auto dir = privateDir();
  const std::string victim = dir.path() + "/victim";
  const std::string out = dir.path() + "/out.bin";
  // The victim holds content that must survive, and the link planted next to out.bin points at it.
  ASSERT_FALSE(fs::writeFile(victim, "precious"));
  // A link planted where a temporary name could be is never opened: the
  // temporary file is created new under a name of its own.
  ASSERT_EQ(::symlink(victim.c_str(), (out + ".syn").c_str()), 0);
  DownloadRun run = runDownload({"--mode=direct", "--json", "-O", out, origin.url("/f")});
  EXPECT_EQ(run.code, 0) << run.out;
  // The victim is unchanged, so nothing was written through the link.
  EXPECT_EQ(readFileOr(victim), "precious");
  EXPECT_EQ(readFileOr(out), "payload");
  // The link stays beside the result, so the download used a name of its own and renamed it to
  // out.bin.
  EXPECT_EQ(dirNames(dir.path()), (std::vector<std::string>{"out.bin", "out.bin.syn", "victim"}));
  struct stat st;
  ASSERT_EQ(::lstat((out + ".syn").c_str(), &st), 0);
  // lstat does not follow links, so this checks that out.bin.syn is still a link.
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Every output name that fits is written, through a temporary name cut to
// fit; one that does not fit fails naming it, before any request.
TEST(DownloadDirect, LongOutputNames) {
  TestServer origin;
  origin.route("/f", serveBody("long named"));
  auto dir = privateDir();
  const std::string euro = "\xe2\x82\xac";
  // The names are 243, 251, 252 and 255 bytes long. The last is 240 + 3 + 12 = 255 bytes with a
  // three-byte UTF-8 character inside it.
  for (const std::string& name : {std::string(243, 'n'), std::string(251, 'n'), std::string(252, 'n'),
                                  std::string(255, 'n'), std::string(240, 'n') + euro + "nnnnnnnnnnnn"}) {
    SCOPED_TRACE(name.size());
    const std::string out = dir.path() + "/" + name;
    DownloadRun run = runDownload({"--mode=direct", "--json", "--progress=none", "-O", out, origin.url("/f")});
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(readFileOr(out), "long named");
    // Only the final name is left, so the shortened temporary name was renamed and nothing else
    // stayed behind.
    EXPECT_EQ(dirNames(dir.path()), std::vector<std::string>{name});
    // Removing the file keeps the next name's dirNames check down to a single entry.
    ASSERT_EQ(::unlink(out.c_str()), 0);
  }
  // At 256 bytes this name is one byte longer than the longest name written above.
  const std::string tooLong = dir.path() + "/" + std::string(256, 'n');
  // Recording the hits before the run shows that a name which cannot fit causes no request.
  int hits = origin.hits("/f");
  DownloadRun run = runDownload({"--mode=direct", "--json", "--progress=none", "-O", tooLong, origin.url("/f")});
  EXPECT_EQ(run.code, 40);
  // The error is the open failure on the final path, named in full.
  EXPECT_EQ(text(run.result, "error"), "open " + tooLong + ": file name too long");
  EXPECT_EQ(origin.hits("/f"), hits);
  EXPECT_EQ(dirNames(dir.path()), std::vector<std::string>{});
}

TEST(DownloadDirect, ExistingFileReplacedOnlyBySuccess) {
  TestServer origin;
  origin.route("/f", serveBody("fresh content"));
  auto dir = privateDir();
  const std::string out = dir.path() + "/file";
  // The existing file must be replaced by the downloaded body on success.
  ASSERT_FALSE(fs::writeFile(out, "older"));
  EXPECT_EQ(runDownload({"--mode=direct", "-q", "-O", out, origin.url("/f")}).code, 0);
  EXPECT_EQ(readFileOr(out), "fresh content");
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // S_ISREG confirms that the path holds a regular file after the replacement.
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
}  // namespace tw::test
