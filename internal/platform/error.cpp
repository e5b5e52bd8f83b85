/*
 * Builds the error chain: a text node with an optional cause serves newError, wrapError and
 * makeWrappedError, and a joined node pairs two failures. isError and the find functions walk
 * cause() outermost first and stop at the first node that answers.
 */
#include "platform/error.h"

namespace tw {

// Nodes that do not override cause() end the chain.
Error ErrorNode::cause() const { return Error(); }

Error Error::cause() const { return node_ ? node_->cause() : Error(); }

namespace {

class TextError final : public ErrorNode {
 public:
  TextError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string text() const override { return text_; }
  Error cause() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

class JoinedError final : public ErrorNode {
 public:
  JoinedError(Error first, Error second) : first_(std::move(first)), second_(std::move(second)) {}
  std::string text() const override { return first_.text() + "\n" + second_.text(); }
  // The chain goes on only through the first error, so codes, exit codes and sentinels inside the
  // second are never found by lookups.
  Error cause() const override { return first_; }

 private:
  Error first_;
  Error second_;
};

}  // namespace

Error joinErrors(Error first, Error second) {
  if (!first) return second;
  if (!second) return first;
  return Error(std::make_shared<JoinedError>(std::move(first), std::move(second)));
}

Error newError(std::string text) { return Error(std::make_shared<TextError>(std::move(text), Error())); }

Error makeWrappedError(std::string text, Error cause) {
  return Error(std::make_shared<TextError>(std::move(text), std::move(cause)));
}

// The text copies the cause's text, so the wrapper's text is complete by itself while the cause
// stays reachable for lookups.
Error wrapError(std::string context, Error cause) {
  std::string text = std::move(context);
  text += ": ";
  text += cause.text();
  return makeWrappedError(std::move(text), std::move(cause));
}

bool isError(const Error& err, const Error& target) {
  // An empty target matches only an empty err.
  if (!target) return !err;
  for (Error e = err; e; e = e.cause()) {
    // A node counts when it is the target itself or its matches() claims to stand for it.
    if (e == target || e.node()->matches(target.node())) return true;
  }
  return false;
}

std::optional<std::string> findErrorCode(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (auto code = e.node()->errorCode()) return code;
  }
  return std::nullopt;
}

std::optional<int> findExitCode(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (auto code = e.node()->exitCode()) return code;
  }
  return std::nullopt;
}

std::optional<bool> findAlreadyReported(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (auto r = e.node()->alreadyReported()) return r;
  }
  return std::nullopt;
}

}  // namespace tw
