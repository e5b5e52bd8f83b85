// A response as libcurl hands it over: the head line by line (the status
// line, header fields, interim answers, the declared length's and the
// coding's judgement, the head's budget), then the rest as the raw body,
// decoded when the head says it is chunked, and the message's end: the
// same whether the body comes in one delivery or two.
#include "fuzz_input.h"
#include "platform/curl_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  std::string_view input = fuzz::text(data, size);
  http::HeadReader head;
  while (!input.empty() && !head.complete() && !head.fault()) {
    std::size_t end = input.find('\n');
    std::size_t take = end == std::string_view::npos ? input.size() : end + 1;
    (void)head.feed(input.substr(0, take));
    input.remove_prefix(take);
  }
  (void)head.contentLength();
  (void)head.fault();
  (void)head.redirectLocation();
  (void)http::declaredLength(head.headers());
  if (head.complete() && !head.fault()) {
    // The body in one delivery and in two, split where the input says: the
    // same data and the same verdict either way.
    std::size_t split = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % (input.size() + 1);
    auto collect = [](std::string& into) {
      return [&into](std::string_view piece) {
        into.append(piece);
        return Error();
      };
    };
    http::HeadReader whole = head;
    std::string wholeData, splitData;
    Error wholeErr = whole.body(input, collect(wholeData));
    Error splitErr = head.body(input.substr(0, split), collect(splitData));
    if (!splitErr) splitErr = head.body(input.substr(split), collect(splitData));
    if (wholeData != splitData || wholeErr.text() != splitErr.text() || whole.ended().text() != head.ended().text())
      __builtin_trap();
  }
  return 0;
}
