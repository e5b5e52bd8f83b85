// The owner of the socket at the far end of a loopback connection on Linux:
// its entry in the kernel's TCP tables, found by the connection's two ends.
// A connection not yet accepted shows its listener's owner, as the kernel
// copies it to the new socket.
#include "platform/trusted_listener.h"

#include <unistd.h>

#include "platform/format.h"
#include "platform/netaddr.h"
#include "platform/socket_table.h"

namespace tw::localservice {
namespace {

bool trustedAccount(std::uint32_t uid) { return uid == 0 || uid == ::getuid() || uid == ::geteuid(); }

// "HOST:PORT" as the refusals write it.
std::string listenerAddress(std::string_view ip, int port) {
  return net::joinHostPort(ip, std::to_string(port));
}

Error refusal(std::string_view ip, int port, std::string why) {
  return makeWrappedError(listenerAddress(ip, port) + " is not the service: " + why, notTheService());
}

}  // namespace

Error notTheService() {
  // Never destroyed: a request may be judged while the process exits.
  static const Error* e = new Error(newError("not the service"));
  return *e;
}

Error judgeConnection(std::string_view remoteIP, int remotePort, std::string_view localIP, int localPort) {
  auto remote = net::parseIP(remoteIP);
  if (!remote || !remote->isLoopback()) return Error();
  auto local = net::parseIP(localIP);
  if (!local) return refusal(remoteIP, remotePort, "the connection's own address " + quote(localIP) + " is no address");
  auto peer = sockets::connectionPeer({*local, localPort}, {*remote, remotePort});
  // Not knowing is a refusal too, for this process's own reason (no
  // descriptor left for the tables, say), which the failure keeps.
  if (!peer)
    return makeWrappedError(listenerAddress(remoteIP, remotePort) +
                                " is not the service: cannot tell who listens on it: " + peer.error().text(),
                            peer.error());
  if (!*peer) return refusal(remoteIP, remotePort, "the connection is not in the kernel's socket tables");
  if (!trustedAccount((*peer)->uid))
    return refusal(remoteIP, remotePort, format("another account (uid %d) listens on it", (*peer)->uid));
  return Error();
}

}  // namespace tw::localservice
