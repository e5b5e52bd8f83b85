// Scoped replacement of process-wide values and environment variables in tests.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace tw::testing {

// Replaces a process-wide value for the test's lifetime.
template <class T>
class ScopedValue {
 public:
  // The old value is moved into saved_ before the new one is assigned, so the target always holds
  // one of the two; the target must outlive the guard.
  ScopedValue(T& target, T value) : target_(target), saved_(std::move(target)) { target_ = std::move(value); }
  ScopedValue(const ScopedValue&) = delete;
  ScopedValue& operator=(const ScopedValue&) = delete;
  ~ScopedValue() { target_ = std::move(saved_); }

 private:
  T& target_;
  T saved_;
};

// Sets a variable to `value` (or unsets it when `value` is empty) for the guard's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // A variable that was unset leaves saved_ empty, so the destructor unsets it instead of
    // setting it to an empty string.
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (saved_) ::setenv(name_.c_str(), saved_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace tw::testing
