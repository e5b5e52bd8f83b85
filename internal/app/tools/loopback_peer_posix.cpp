// What the local servers ask of a client's socket without reading from it:
// whether the client has gone.
#include <poll.h>

#include "app/tools/loopback_server.h"

namespace tw::loopback {

// POLLRDHUP: the peer has shut down its sending side, seen even while
// bytes it sent before are still unread.
bool peerHasLeft(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace tw::loopback
