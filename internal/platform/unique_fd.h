// An owned file descriptor, closed when the owner goes away.
#pragma once

namespace tw {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the current descriptor (a failure is not reported) and owns `fd`.
  void reset(int fd = -1);
  // Closes the descriptor and reports what close(2) said: 0, or the errno.
  // Afterwards nothing is owned.
  int close();

 private:
  int fd_ = -1;
};

}  // namespace tw
