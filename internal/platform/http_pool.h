// The handles behind a ConnectionPool (http.h): pairs of a libcurl easy and
// multi handle, each pair used by one request at a time. The multi handle
// keeps the connections its requests leave open (keep-alive) and the CA
// store libcurl loaded, so the next request on the pair reuses them.
#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>

#include "platform/http.h"

namespace tw::http {

class ConnectionPool {
 public:
  ConnectionPool() = default;
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  struct Handles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    explicit operator bool() const { return easy && multi; }
  };

  // An idle pair or a new one (each exchange resets the easy handle before
  // it sets its options); empty when libcurl cannot make one.
  Handles acquire();
  // Gives the pair back once the request is off its multi handle; beyond
  // the idle limit it is closed with its connections. Allocates nothing, so
  // the end of a request cannot fail.
  void release(Handles handles) noexcept;

 private:
  // Requests of one pool that run at the same time; the idle pairs beyond
  // it are closed.
  static constexpr size_t maxIdleHandles = 4;
  static void close(Handles handles);
  std::mutex mu_;
  std::array<Handles, maxIdleHandles> idle_{};
  size_t idleCount_ = 0;
};

}  // namespace tw::http
