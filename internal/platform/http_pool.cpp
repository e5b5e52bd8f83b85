#include "platform/http_pool.h"

#include "platform/curl_request.h"

namespace tw::http {
namespace {

// Requests of one pool that run at the same time; the idle pairs beyond it
// are closed.
constexpr size_t maxIdleHandles = 4;

}  // namespace

ConnectionPool::~ConnectionPool() {
  for (Handles h : idle_) close(h);
}

ConnectionPool::Handles ConnectionPool::acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      Handles h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  initCurl();
  Handles h{curl_easy_init(), curl_multi_init()};
  if (!h) {
    close(h);
    return Handles{};
  }
  return h;
}

void ConnectionPool::release(Handles h) {
  if (!h) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < maxIdleHandles) {
      idle_.push_back(h);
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
