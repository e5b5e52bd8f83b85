// Whether a connection to a loopback address reaches the local service:
// any local process may listen on a free loopback port, so an answer from
// 127.0.0.1:5003 is the service's only when the socket that took the
// connection belongs to an account the service runs as: root, or the user
// running tw-cli. Another account's socket is "not the service".
//
// The judgement is made on the connection itself, once it is made and
// before anything is sent on it: the far end of that very connection in
// the kernel's socket tables (socket_table.h), whose owner is fixed for the
// connection's life, so no other listener can step in between the check
// and the request. The HTTP client applies it to every request marked as
// one to the service (http::Request::localService); the relay applies it
// to its dial of the gateway.
//
// The Linux form (trusted_listener_posix.cpp) reads the owner of the far
// end's socket. The Windows form, not written, asks the TCP table for the
// owning process and accepts LocalSystem, the installed service's account
// and the user.
#pragma once

#include <string_view>

#include "platform/error.h"

namespace tw::localservice {

// The sentinel inside every refusal of a listener the tables show.
Error notTheService();

// Judges the connection from `localIP`:`localPort` to `remoteIP`:`remotePort`
// (address literals, as libcurl and the sockets give them). A remote address
// that is not loopback is not judged (a router's admin API). A refusal
// names the address and wraps notTheService():
//   127.0.0.1:5003 is not the service: another account (uid 65534) listens on it
// An answer the tables cannot give is a refusal too, wrapping why they could
// not give it (no descriptor left to read them, say).
Error judgeConnection(std::string_view remoteIP, int remotePort, std::string_view localIP, int localPort);

}  // namespace tw::localservice
