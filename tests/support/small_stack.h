// Runs test code on a thread with a small stack: a Windows program's main
// thread has 1 MiB, where Linux gives 8 MiB, so a walk that recurses along
// a document's depth shows here as the crash it would be there.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <utility>

namespace tw::testing {

inline constexpr std::size_t windowsMainThreadStack = 1 << 20;

// Runs `work` on a new thread whose stack is `bytes` long and waits for it;
// false when the thread cannot be started. Keep assertions out of `work`:
// collect results and check them on the test's own thread.
inline bool runOnStackOf(std::size_t bytes, std::function<void()> work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  const bool sized = pthread_attr_setstacksize(&attr, bytes) == 0;
  pthread_t thread;
  const bool started =
      sized && pthread_create(
                   &thread, &attr,
                   [](void* arg) -> void* {
                     (*static_cast<std::function<void()>*>(arg))();
                     return nullptr;
                   },
                   &work) == 0;
  pthread_attr_destroy(&attr);
  if (started) pthread_join(thread, nullptr);
  return started;
}

}  // namespace tw::testing
