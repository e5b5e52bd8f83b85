// A network namespace of the test's own, with its loopback up, for rows
// that need the fixed ports (5003, 5443) whatever holds them on this
// machine: the calling thread enters it, so every process it starts from
// then on (tw-cli, the fake service, another user's listener) shares it,
// and leaves it again when the guard goes. Needs root.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/unique_fd.h"

namespace tw::test {

class privateNetwork {
 public:
  privateNetwork() {
    home_.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!home_.valid()) {
      error_ = std::string("open /proc/thread-self/ns/net: ") + std::strerror(errno);
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      error_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      home_.reset();
      return;
    }
    entered_ = true;
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (!s.valid() || ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) {
      error_ = std::string("read the loopback's flags: ") + std::strerror(errno);
      return;
    }
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) error_ = std::string("bring the loopback up: ") + std::strerror(errno);
  }
  ~privateNetwork() {
    if (entered_) (void)::setns(home_.get(), CLONE_NEWNET);
  }
  privateNetwork(const privateNetwork&) = delete;
  privateNetwork& operator=(const privateNetwork&) = delete;

  bool ok() const { return entered_ && error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  UniqueFd home_;
  bool entered_ = false;
  std::string error_;
};

}  // namespace tw::test
