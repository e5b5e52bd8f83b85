// Error values carried up to the command frame.
//
// An Error is a shared, immutable-by-convention node in a wrapping chain.
// Each node offers its text, the next node (its cause) and, optionally, a
// code, an exit code and an "already reported" marker. Lookups walk the chain
// outermost first and stop at the first node that offers what they ask for.
// Sentinels are plain errors kept in a static and compared by identity.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tw {

class Error;

class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The full text, wrappers' context included.
  virtual std::string text() const = 0;
  // The wrapped cause; none by default.
  virtual Error cause() const;
  // Capabilities; std::nullopt means "this node does not offer it".
  virtual std::optional<std::string> errorCode() const { return std::nullopt; }
  virtual std::optional<int> exitCode() const { return std::nullopt; }
  virtual std::optional<bool> alreadyReported() const { return std::nullopt; }
  // Whether this node stands for `target` although it is another value, as
  // an errno error stands for the permission sentinel.
  virtual bool matches(const ErrorNode* target) const { return false; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  std::string text() const { return node_ ? node_->text() : std::string(); }
  Error cause() const;
  const ErrorNode* node() const { return node_.get(); }
  ErrorNode* node() { return node_.get(); }
  const std::shared_ptr<ErrorNode>& shared() const { return node_; }

  // Identity, as sentinels are compared.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<ErrorNode> node_;
};

// A plain error with a fixed text.
Error newError(std::string text);

// An error whose text is `context + ": " + cause.text()` and whose cause is `cause`.
Error wrapError(std::string context, Error cause);

// Builds an error from a prepared text and an optional cause that stays in the
// chain (what errorf uses for %w).
Error makeWrappedError(std::string text, Error cause);

// Two failures as one: the texts of both, line by line; the chain goes on
// with the first, so its code and exit code are the ones found. Either may
// be empty: then the other is returned as it is.
Error joinErrors(Error first, Error second);

// True when `target` (by identity) is anywhere in the chain of `err`.
bool isError(const Error& err, const Error& target);

// The first node of type T in the chain, outermost first; nullptr when none.
template <class T>
T* findError(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (auto* t = dynamic_cast<T*>(const_cast<ErrorNode*>(e.node()))) return t;
  }
  return nullptr;
}

// The value of the first node in the chain that offers the capability.
std::optional<std::string> findErrorCode(const Error& err);
std::optional<int> findExitCode(const Error& err);
std::optional<bool> findAlreadyReported(const Error& err);

// A value or an error (LLVM's Expected). Holding an Error means failure.
template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(Error err) : v_(std::in_place_index<1>, std::move(err)) {
    assert(std::get<1>(v_) && "Expected built from an empty error");
  }

  explicit operator bool() const { return v_.index() == 0; }
  bool ok() const { return v_.index() == 0; }

  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }

  Error error() const { return v_.index() == 1 ? std::get<1>(v_) : Error(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tw
