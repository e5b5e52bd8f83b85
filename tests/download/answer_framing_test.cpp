// Raw answers against both readers of a response, the HTTP client
// (http::fetch) and the download engine's probe streams (a direct download to
// a file): a head cut short, the chunked coding's framing and cuts,
// Transfer-Encoding lists and trailers without end. Each row gives the
// verdict, the same for both, and which of llhttp, h11 and Go's client
// refuse it where they agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "download_support.h"
#include "platform/http.h"
#include "test_server.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;

const std::string okHead = "HTTP/1.1 200 OK\r\n";
const std::string chunkedHead = okHead + "Transfer-Encoding: chunked\r\n\r\n";

// "abcde" in chunks of one byte whose size lines (extensions and line ends
// included) take the bytes given, one per chunk.
std::string chunksWithLines(const std::vector<size_t>& lineBytes) {
  // Each size line is "1;", then lineBytes[i]−4 padding bytes, then CRLF, so it is exactly
  // lineBytes[i] long and every entry must be at least 4. For 3295 that means 3291 x's, and only
  // the first five entries are read, one per letter.
  std::string body;
  for (size_t i = 0; i < 5; ++i) body += "1;" + std::string(lineBytes[i] - 4, 'x') + "\r\n" + "abcde"[i] + "\r\n";
  // The zero-size chunk and the empty trailer line close the body.
  return body + "0\r\n\r\n";
}

// A trailer line of `bytes`, its line end included; `count` of them.
std::string trailerLine(size_t bytes) { return "X-Pad: " + std::string(bytes - 9, 'p') + "\r\n"; }
// trailerLine spends 7 bytes on "X-Pad: " and 2 on its line end, so `bytes` must be at least 9.
// trailerLines(13, 4000) gives 52,000 bytes.
std::string trailerLines(int count, size_t bytes) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += trailerLine(bytes);
  return lines;
}

// One raw answer and the verdict both readers must give it. refusedBy only labels the trace and is
// never checked.
struct framingCase {
  std::string name;
  std::string answer;  // sent as is; the connection closes after it
  std::string error;   // empty: the body "abcde" is taken
  std::string refusedBy;
};

const std::vector<framingCase>& framingCases() {
  // The table is built once on first call and shared by reference. Rows with an empty error must
  // yield "abcde", and the rest must fail with exactly that reason. A size line of "5;", 4092 x's
  // and CRLF is 4096 bytes and passes, while one with 4996 x's fails. The two framing rows' size
  // lines sum to 16,474 and 16,475 bytes. In the last row, the head's 60,000-byte field and 52,000
  // bytes of trailers each fit alone, but together they pass 102,400.
  static const std::vector<framingCase> cases = {
      {"a length", okHead + "Content-Length: 5\r\n\r\nabcde", "", ""},
      {"a zero-padded length of 20 digits", okHead + "Content-Length: 00000000000000000005\r\n\r\nabcde", "", ""},
      {"chunks", chunkedHead + "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n", "", ""},
      {"chunks with trailers", chunkedHead + "5\r\nabcde\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", "", ""},
      {"chunk extensions", chunkedHead + "5 ; a=b;c=\"q \\\" d\" ;e\r\nabcde\r\n00;z\r\n\r\n", "", ""},
      {"blanks after a size", chunkedHead + "5 \r\nabcde\r\n0\r\n\r\n", "", "llhttp"},
      {"zeros before a size", chunkedHead + "0005\r\nabcde\r\n0\r\n\r\n", "", ""},
      {"a coding and a length", okHead + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
       "", "llhttp"},
      {"a folded field", okHead + "X-A: b\r\n c\r\nContent-Length: 5\r\n\r\nabcde", "", ""},
      {"bytes after the last chunk", chunkedHead + "5\r\nabcde\r\n0\r\n\r\ngarbage", "", ""},

      {"closed after the status line", okHead, "unexpected EOF before the end of the response header", "all"},
      {"closed after a field", okHead + "Content-Type: text/plain\r\n",
       "unexpected EOF before the end of the response header", "all"},
      {"closed inside a field", okHead + "Content-Ty", "unexpected EOF before the end of the response header", "all"},
      {"closed inside the data", chunkedHead + "5\r\nab", "unexpected EOF", "all"},
      {"closed after the last chunk", chunkedHead + "5\r\nabcde\r\n0\r\n", "unexpected EOF", "all"},
      {"closed inside the last line end", chunkedHead + "5\r\nabcde\r\n0\r\n\r", "unexpected EOF", "all"},
      {"closed inside a trailer", chunkedHead + "5\r\nabcde\r\n0\r\nX-Sum: 1\r\n", "unexpected EOF", "all"},
      {"a size with a plus", chunkedHead + "+5\r\nabcde\r\n0\r\n\r\n", "invalid byte in chunk length", "all"},
      {"a size with a minus", chunkedHead + "-5\r\nabcde\r\n0\r\n\r\n", "invalid byte in chunk length", "all"},
      {"a blank before a size", chunkedHead + " 5\r\nabcde\r\n0\r\n\r\n", "invalid byte in chunk length", "all"},
      {"a size in 0x", chunkedHead + "0x5\r\nabcde\r\n0\r\n\r\n", "invalid byte in chunk length", "all"},
      {"a word after a size", chunkedHead + "5 a\r\nabcde\r\n0\r\n\r\n", "invalid byte in chunk length", "all"},
      {"an empty size", chunkedHead + "\r\nabcde\r\n0\r\n\r\n", "empty hex number for chunk length", "all"},
      {"a control byte in an extension", chunkedHead + "5;\x01\r\nabcde\r\n0\r\n\r\n", "invalid chunk extension",
       "llhttp"},
      {"an extension without a name", chunkedHead + "5;=b\r\nabcde\r\n0\r\n\r\n", "invalid chunk extension", "llhttp"},
      {"bare line feeds", chunkedHead + "5\nabcde\n0\n\n", "malformed chunked encoding", "llhttp, h11"},
      {"no line end after the data", chunkedHead + "5\r\nabcdeXY0\r\n\r\n", "malformed chunked encoding", "all"},
      {"17 digits of size", chunkedHead + "00000000000000005\r\nabcde\r\n0\r\n\r\n", "http chunk length too large",
       "Go"},
      {"a trailer that is no field", chunkedHead + "5\r\nabcde\r\n0\r\nno field\r\n\r\n",
       "malformed trailer field in response", "all"},
      {"a coding list", okHead + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
       "unsupported Transfer-Encoding in response", "h11, Go"},
      {"chunked twice in a list", okHead + "Transfer-Encoding: chunked, chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
       "unsupported Transfer-Encoding in response", "h11, Go"},
      {"two coding fields",
       okHead + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
       "unsupported Transfer-Encoding in response", "h11, Go"},
      {"the identity coding", okHead + "Transfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nabcde",
       "unsupported Transfer-Encoding in response", "h11, Go"},
      {"a folded first field", okHead + " X-A: b\r\nContent-Length: 5\r\n\r\nabcde",
       "malformed header field in response", "h11, Go"},
      {"a blank before a field's colon", okHead + "Transfer-Encoding : chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
       "malformed header field in response", "all"},
      {"closed after a length", okHead + "Content-Length: 5\r\n",
       "unexpected EOF before the end of the response header", "all"},
      {"closed inside the empty line", okHead + "Content-Length: 5\r\n\r",
       "unexpected EOF before the end of the response header", "all"},
      {"closed inside the status line", "HTTP/1.1 200 OK", "unexpected EOF before the end of the response header",
       "all"},

      // The bounds of the framing: a size line of 4096 bytes, and framing
      // beyond what the data pays for of 16 KiB.
      {"a size line at its bound", chunkedHead + "5;" + std::string(4092, 'x') + "\r\nabcde\r\n0\r\n\r\n", "", ""},
      {"a size line of 5,000 bytes", chunkedHead + "5;" + std::string(4996, 'x') + "\r\nabcde\r\n0\r\n\r\n",
       "chunk size line too long", "Go"},
      {"framing at its allowance", chunkedHead + chunksWithLines({3295, 3295, 3295, 3295, 3294}), "", ""},
      {"framing past its allowance", chunkedHead + chunksWithLines({3295, 3295, 3295, 3295, 3295}),
       "chunked encoding contains too much non-data", "Go"},

      {"a folded first trailer", chunkedHead + "5\r\nabcde\r\n0\r\n X-Sum: 1\r\n\r\n",
       "malformed trailer field in response", "all"},
      {"a blank in a trailer's name", chunkedHead + "5\r\nabcde\r\n0\r\nX Sum: 1\r\n\r\n",
       "malformed trailer field in response", "all"},
      {"a bare CR in a trailer", chunkedHead + "5\r\nabcde\r\n0\r\nX-Sum: 1\r2\r\n\r\n",
       "malformed trailer field in response", "llhttp, h11"},
      // libcurl follows the chunks too and holds a trailer line, its line
      // end included, to 4095 bytes.
      {"a trailer line at libcurl's bound", chunkedHead + "5\r\nabcde\r\n0\r\n" + trailerLine(4095) + "\r\n", "", ""},
      {"a trailer line past libcurl's bound", chunkedHead + "5\r\nabcde\r\n0\r\n" + trailerLine(4096) + "\r\n",
       "net/http: server response header and trailers exceeded 102400 bytes; aborted", ""},
      {"a trailer line of 70,000 bytes", chunkedHead + "5\r\nabcde\r\n0\r\n" + trailerLine(70000) + "\r\n",
       "net/http: server response header and trailers exceeded 102400 bytes; aborted", ""},
      {"trailers within their own bound past what the head left",
       okHead + "Transfer-Encoding: chunked\r\n" + trailerLine(60000) + "\r\n5\r\nabcde\r\n0\r\n" +
           trailerLines(13, 4000) + "\r\n",
       "net/http: server response header and trailers exceeded 102400 bytes; aborted", "Go"},
  };
  return cases;
}

// The handler ignores the request and writes the stored bytes verbatim. The string is moved into
// the lambda so each route owns its copy.
Handler sendAsIs(std::string answer) {
  return [answer = std::move(answer)](const HTTPRequest&, Conn& c) { c.send(answer); };
}

TEST(AnswerFraming, EachReaderGivesEachAnswerItsVerdict) {
  TestServer origin;
  const auto& cases = framingCases();
  // Every case is routed at "/<index>" before the first request goes out.
  for (size_t i = 0; i < cases.size(); ++i) origin.route("/" + std::to_string(i), sendAsIs(cases[i].answer));
  for (size_t i = 0; i < cases.size(); ++i) {
    const framingCase& c = cases[i];
    SCOPED_TRACE(c.name + (c.refusedBy.empty() ? "" : " (refused by " + c.refusedBy + ")"));
    const std::string url = origin.url("/" + std::to_string(i));

    http::Request req;
    req.url = url;
    // The client path is a full fetch with no deadline, and its error text wraps the reason as Get
    // "url": reason.
    auto fetched = http::fetch(Context::background(), req);
    if (c.error.empty()) {
      ASSERT_TRUE(fetched) << fetched.error().text();
      EXPECT_EQ(fetched->body, "abcde");
    } else {
      // On an expected failure, any body that still came back is printed to show what was
      // accepted.
      ASSERT_FALSE(fetched) << fetched->body;
      EXPECT_EQ(fetched.error().text(), "Get \"" + url + "\": " + c.error);
    }

    auto dir = privateDir();
    const std::string out = dir.path() + "/out.bin";
    // The engine path writes into a fresh private folder. --retry=0 keeps a refused answer to one
    // request, so the reported error is the first reason.
    DownloadRun run = runDownload({"--mode=direct", "--json", "--progress=none", "--retry=0", "-O", out, url});
    if (c.error.empty()) {
      EXPECT_EQ(run.code, 0) << run.out;
      EXPECT_EQ(readFileOr(out), "abcde");
      continue;
    }
    // A failed download exits with 40 and reports status "failed". Its error may carry a prefix
    // before the reason, so a suffix match is accepted as well as the bare reason.
    EXPECT_EQ(run.code, 40) << run.out;
    EXPECT_EQ(text(run.result, "status"), "failed");
    EXPECT_TRUE(text(run.result, "error").ends_with(": " + c.error) || text(run.result, "error") == c.error)
        << text(run.result, "error");
    // A refused answer must leave the private folder with nothing that dirNames lists.
    EXPECT_EQ(dirNames(dir.path()), std::vector<std::string>{});
  }
}

// A writer that counts its writes.
class CountingWriter final : public Writer {
 public:
  // Each call is counted and every byte is kept. It never returns an error, so a run fails only
  // for reasons of its own.
  Error write(std::string_view data) override {
    ++writes;
    bytes.append(data);
    return Error();
  }
  int writes = 0;
  std::string bytes;
};

// An answer in chunks of one byte reaches each reader as libcurl delivers
// it, not chunk by chunk: the download writes and reports progress once per
// delivery, the client's stream hands on its data once per delivery.
TEST(AnswerFraming, SmallChunksReachEachReaderOncePerDelivery) {
  const std::string body = testBytes(20000);
  std::string framed = chunkedHead;
  // Each byte becomes a chunk of six wire bytes: "1\r\n", the byte and "\r\n". So 20,000 body
  // bytes take 120,000 framed ones before the final zero chunk.
  for (char c : body) framed += std::string("1\r\n") + c + "\r\n";
  framed += "0\r\n\r\n";
  TestServer origin;
  origin.route("/small", sendAsIs(framed));
  const std::string url = origin.url("/small");

  CountingWriter out, err;
  // --interval=1ns makes an event due at every delivery, and "-O -" sends the body to `out`. The
  // write count and the NDJSON line count on `err` therefore each bound the number of deliveries.
  int code = downloadcmd::RunCLIWithCommandName(
      {"--mode=direct", "--events=ndjson", "--interval=1ns", "--retry=0", "-O", "-", url}, out, err, "tw-cli download");
  EXPECT_EQ(code, 0);
  // Only the size is printed on failure, which keeps 20,000 bytes out of the message.
  EXPECT_TRUE(out.bytes == body) << out.bytes.size();
  // 120,000 bytes on the wire come in a few dozen deliveries at most.
  EXPECT_LT(out.writes, 1000);
  EXPECT_LT(std::count(err.bytes.begin(), err.bytes.end(), '\n'), 1000);

  http::Request req;
  req.url = url;
  int pieces = 0;
  std::string streamed;
  // The first callback accepts any head. The second is called once per piece handed on and counts
  // the pieces.
  auto resp = http::stream(Context::background(), req, [](const http::Response&) { return Error(); },
                           [&](std::string_view piece) {
                             ++pieces;
                             streamed.append(piece);
                             return Error();
                           });
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_TRUE(streamed == body) << streamed.size();
  EXPECT_LT(pieces, 1000);
}

// Trailers, or interim heads, without end: each reader stops where the
// head's budget ends, at once, holding no more than it.
TEST(AnswerFraming, TrailersAndInterimHeadsCountInTheHeadsBudget) {
  TestServer origin;
  // Builds a handler that sends `start`, then a piece of at least 64 KiB made of copies of `line`
  // with '#' replaced by 0, 1, 2 and so on. It resends that piece until a send fails, which
  // happens once the reader hangs up.
  auto endless = [](std::string start, std::string line) {
    return [start, line](const HTTPRequest&, Conn& c) {
      if (!c.send(start)) return;
      std::string piece;
      // A copy is taken because replace works in place, so `line` keeps its '#' for the next
      // number.
      for (int n = 0; piece.size() < 65536; ++n) piece += std::string(line).replace(line.find('#'), 1, std::to_string(n));
      while (c.send(piece)) {
      }
    };
  };
  // A complete body is followed by trailer lines X-Trailer-0, X-Trailer-1 and onward that never
  // end.
  origin.route("/trailers", endless(chunkedHead + "5\r\nabcde\r\n0\r\n", "X-Trailer-#: value\r\n"));
  // With no start, 103 interim heads, each ending with its empty line, repeat with no final
  // response.
  origin.route("/interim", endless("", "HTTP/1.1 103 Early Hints\r\nLink: </#.css>\r\n\r\n"));
  // The trailers' reason names trailers too, while the interim heads' reason names only the
  // header.
  struct Case {
    std::string path, error;
  } cases[] = {
      {"/trailers", "net/http: server response header and trailers exceeded 102400 bytes; aborted"},
      {"/interim", "net/http: server response header exceeded 102400 bytes; aborted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = origin.url(c.path);
    // One clock covers both readers. The 5 s bound shows that each reader stopped at the budget
    // instead of reading the endless stream until some timeout.
    auto start = Clock::now();
    http::Request req;
    req.url = url;
    auto fetched = http::fetch(Context::background(), req);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().text(), "Get \"" + url + "\": " + c.error);

    auto dir = privateDir();
    // The engine path must report the same wrapped text, with Get and the URL, as the client.
    DownloadRun run = runDownload({"--mode=direct", "--json", "--progress=none", "--retry=0", "-O",
                                   dir.path() + "/out.bin", url});
    EXPECT_EQ(run.code, 40) << run.out;
    EXPECT_EQ(text(run.result, "error"), "Get \"" + url + "\": " + c.error);
    EXPECT_EQ(dirNames(dir.path()), std::vector<std::string>{});
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

}  // namespace
}  // namespace tw::test
