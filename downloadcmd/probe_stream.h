// One HTTP exchange on a libcurl easy handle of its own, driven by its
// reader: there is no pump thread. Each read runs the transfer on the
// caller's thread until libcurl delivers the next piece of the body, so a
// consumer that stops reading stops the transfer, and at most one delivery
// waits in the stream (libcurl holds back the rest while paused).
//
// The stream may change hands between threads (a race probe reads the
// beginning, the race the rest), one reader at a time; interrupt() and
// close() may come from any thread.
//
// The exchange is bound to a context: when it ends, the next read ends the
// transfer and the stream ends with the context's error. A head whose
// Content-Length cannot be trusted (http::declaredLength) fails the exchange
// before any of the body is read.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloadcmd/download.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw::downloadcmd {

inline constexpr std::size_t copyBufferSize = 32768;

// The limits of one exchange; 0 or less means none. Every pass of the
// transfer tests them, also a pass that found the next piece at once.
struct exchangeLimits {
  Duration connectTimeout{0};
  Duration headerTimeout{0};    // from sending the request to the end of the response header
  Duration exchangeTimeout{0};  // the whole exchange, body included
  std::size_t maxBody = 0;      // bytes of body accepted before the exchange fails
};

struct exchangeRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  // To the local service: a loopback listener must be the service's
  // (http::Request::localService).
  bool localService = false;
};

struct responseHead {
  int code = 0;
  std::string status;             // the code, a blank and the reason phrase
  std::int64_t contentLength = -1;  // -1 when not declared
};

// A libcurl share handle holding the connections of one transfer, so its
// attempts can reuse them. Every exchange that uses it keeps it alive.
class connectionPool {
 public:
  static std::shared_ptr<connectionPool> make();
  ~connectionPool();
  void* handle() const { return share_; }

 private:
  connectionPool() = default;
  void* share_ = nullptr;
  std::mutex locks_[8];
  static void lock(void*, int data, int, void* self);
  static void unlock(void*, int data, void* self);
};

class probeStream {
 public:
  // Prepares the exchange, reusing the connections of `pool` when given;
  // the request goes out with the first call of head() or of a read.
  static std::shared_ptr<probeStream> start(const Context& ctx, const exchangeLimits& limits,
                                            exchangeRequest request,
                                            std::shared_ptr<connectionPool> pool = nullptr);
  ~probeStream();
  probeStream(const probeStream&) = delete;
  probeStream& operator=(const probeStream&) = delete;

  // Runs the exchange until the final response's header, or gives its
  // failure.
  Expected<responseHead> head();

  // The outcome of one read. `err` is endOfData() or the failure that ended
  // the stream, given with the last bytes; `timedOut` when `until` passed
  // first, `interrupted` when interrupt() woke the read (no bytes then).
  struct viewResult {
    std::string_view data;
    Error err;
    bool timedOut = false;
    bool interrupted = false;
  };
  // At most `size` bytes without a copy; they stay valid until the next read.
  viewResult readView(std::size_t size, std::optional<Clock::time_point> until = std::nullopt);

  struct readResult {
    std::size_t n = 0;
    Error err;
    bool timedOut = false;
  };
  readResult read(char* buf, std::size_t size, std::optional<Clock::time_point> until = std::nullopt);

  // Hands the body to `sink` as libcurl delivers it, straight from libcurl's
  // buffer, until at least one piece went out (or the end, `until`, an
  // interruption). An error of `sink` ends the stream and is the result.
  struct deliverResult {
    std::size_t n = 0;
    Error err;
    bool timedOut = false;
    bool interrupted = false;
  };
  deliverResult deliver(const std::function<Error(std::string_view)>& sink,
                        std::optional<Clock::time_point> until = std::nullopt);

  // Wakes the read in progress on another thread (or the next one), which
  // returns `interrupted`.
  void interrupt();
  // Also called by close(): cancels the owner's context (a race probe's).
  void setCancel(std::function<void()> cancel);
  // Ends the exchange; later calls do nothing. Abandoning a transfer cannot
  // fail, so nothing is reported.
  void close();

  struct State;

 private:
  explicit probeStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tw::downloadcmd
