// What must not allocate, so that a failed allocation there cannot end the
// process: the destruction of a JSON value, however deep, and the return of
// a connection pool's handles. This program's operator new counts the
// allocations of the thread that asks it to.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "platform/http_pool.h"
#include "platform/json.h"

namespace {

thread_local long* allocationCount = nullptr;

void* countedAllocation(std::size_t size) {
  if (allocationCount) ++*allocationCount;
  return std::malloc(size ? size : 1);
}

}  // namespace

// Out of line, so that the compiler pairs no call of them with malloc and
// free.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (void* p = countedAllocation(size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation(size); }
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tw {
namespace {

// Counts the allocations of this thread while it lives.
class CountAllocations {
 public:
  CountAllocations() { allocationCount = &count_; }
  ~CountAllocations() { allocationCount = nullptr; }
  long count() const { return count_; }

 private:
  long count_ = 0;
};

// A value nested `depth` levels deep, arrays and objects by turns, each level
// with scalar and empty siblings around the way down.
json::Value nested(int depth) {
  json::Value v = json::Value::array();
  for (int i = 0; i < depth; ++i) {
    json::Value outer = i % 2 ? json::Value::object() : json::Value::array();
    if (i % 2) {
      outer.set("before", json::Value("text"));
      outer.set("inner", std::move(v));
      outer.set("empty", json::Value::array());
    } else {
      outer.push(json::Value(i));
      outer.push(std::move(v));
      outer.push(json::Value::object());
    }
    v = std::move(outer);
  }
  return v;
}

TEST(AllocationFree, ADeepJSONValueIsDestroyedWithoutAllocating) {
  for (int depth : {0, 1, 2, 3, 50, 200000}) {
    SCOPED_TRACE(depth);
    std::optional<json::Value> value(nested(depth));
    CountAllocations counting;
    value.reset();
    EXPECT_EQ(counting.count(), 0);
  }
}

TEST(AllocationFree, AConnectionPoolTakesItsHandlesBackWithoutAllocating) {
  auto pool = http::newConnectionPool();
  std::vector<http::ConnectionPool::Handles> taken;
  // More than the pool keeps idle: the last ones are closed.
  for (int i = 0; i < 6; ++i) {
    taken.push_back(pool->acquire());
    ASSERT_TRUE(taken.back());
  }
  CountAllocations counting;
  for (auto& handles : taken) pool->release(handles);
  EXPECT_EQ(counting.count(), 0);
}

}  // namespace
}  // namespace tw
