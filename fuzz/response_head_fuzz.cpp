// A response head as libcurl hands it over, line by line: the status line,
// header fields, interim answers and the declared length's judgement.
#include "fuzz_input.h"
#include "platform/curl_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  std::string_view input = fuzz::text(data, size);
  http::HeadReader head;
  for (;;) {
    std::size_t end = input.find('\n');
    (void)head.feed(input.substr(0, end == std::string_view::npos ? input.size() : end + 1));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  (void)head.contentLength();
  (void)head.fault();
  (void)head.redirectLocation();
  (void)http::declaredLength(head.headers());
  return 0;
}
