/*
 * Hands out pairs of libcurl easy and multi handles from a small stack of idle pairs guarded by a
 * mutex, and makes a new pair when the stack is empty. Each acquire is matched by one release,
 * which puts the pair back while there is room and closes it otherwise. The destructor closes only
 * the pairs still idle.
 */
#include "platform/http_pool.h"

#include "platform/curl_request.h"

namespace tw::http {

ConnectionPool::~ConnectionPool() {
  for (size_t i = 0; i < idleCount_; ++i) close(idle_[i]);
}

ConnectionPool::Handles ConnectionPool::acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The pair released last is handed out first.
    if (idleCount_ > 0) return idle_[--idleCount_];
  }
  if (!initCurl()) return Handles{};
  Handles h{curl_easy_init(), curl_multi_init()};
  // If only one half was made, close frees it, since it skips a null handle.
  if (!h) {
    close(h);
    return Handles{};
  }
  return h;
}

void ConnectionPool::release(Handles h) noexcept {
  if (!h) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Storing into the fixed array allocates nothing, which keeps release noexcept; a surplus pair
    // is closed after the lock is dropped.
    if (idleCount_ < maxIdleHandles) {
      idle_[idleCount_++] = h;
      return;
    }
  }
  close(h);
}

void ConnectionPool::close(Handles h) {
  if (h.multi) curl_multi_cleanup(h.multi);
  if (h.easy) curl_easy_cleanup(h.easy);
}

std::shared_ptr<ConnectionPool> newConnectionPool() { return std::make_shared<ConnectionPool>(); }

std::shared_ptr<ConnectionPool> sharedConnectionPool() {
  // Never destroyed: requests may still run on other threads while the
  // process exits, and the connections end with it.
  static const auto* pool = new std::shared_ptr<ConnectionPool>(newConnectionPool());
  return *pool;
}

}  // namespace tw::http
