// One HTTP exchange on a libcurl easy handle of its own, run by a worker
// thread that is the body's pump: every piece of the body (at most 32768
// bytes) goes through a queue of one slot, so a consumer that stops reading
// stops the transfer. Timed reads wait on that queue.
//
// The exchange is bound to a context: when it ends, the transfer is aborted
// and the stream ends with the context's error.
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

// The limits of one exchange; 0 or less means none.
struct exchangeLimits {
  Duration connectTimeout{0};
  Duration headerTimeout{0};    // from sending the request to the end of the response header
  Duration exchangeTimeout{0};  // the whole exchange, body included
};

struct exchangeRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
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

// One piece of the body; `err` is endOfData() or the failure that ended it.
struct probeChunk {
  std::string data;
  Error err;
};

class probeStream {
 public:
  // Starts the exchange, reusing the connections of `pool` when given.
  static std::shared_ptr<probeStream> start(const Context& ctx, const exchangeLimits& limits,
                                            exchangeRequest request,
                                            std::shared_ptr<connectionPool> pool = nullptr);
  ~probeStream();
  probeStream(const probeStream&) = delete;
  probeStream& operator=(const probeStream&) = delete;

  // Waits for the final response's header, or gives the exchange's failure.
  Expected<responseHead> head();

  enum class take { chunk, ended, empty };
  // Without waiting: the queued chunk (chunk), the stream's end with its
  // error in out.err (ended), or nothing yet (empty).
  take tryTake(probeChunk& out);
  // Called by the worker after every change (header, chunk, end).
  void setListener(std::function<void()> listener);

  struct readResult {
    std::size_t n = 0;
    Error err;
    bool timedOut = false;
  };
  // One read of at most `size` bytes, waiting until `until` at most.
  readResult read(char* buf, std::size_t size, std::optional<Clock::time_point> until = std::nullopt);
  // The same read without the copy: the bytes stay valid until the next read.
  struct viewResult {
    std::string_view data;
    Error err;
    bool timedOut = false;
  };
  viewResult readView(std::size_t size, std::optional<Clock::time_point> until = std::nullopt);

  // For a consumer that polls with tryTake: the count of changes so far,
  // and a short spin until it moves (true) or the spin gives up (false).
  std::uint64_t changeCount() const;
  bool spinForChange(std::uint64_t seen) const;

  // Also called by close(): cancels the owner's context (a race probe's).
  void setCancel(std::function<void()> cancel);
  // Aborts the exchange and waits for the worker to end; later calls do
  // nothing. Abandoning a transfer cannot fail, so nothing is reported.
  void close();

  struct State;

 private:
  explicit probeStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tw::downloadcmd
