// Whose listener takes the connections to a loopback port of `runtime
// exec`'s service. An answer on its ports counts only from a listener of
// the process tree it started (runtime_process_tree.h): a port freed by the
// reservation just before the start may be taken by anyone on this machine
// first, the same user included. The socket tables are read through the
// platform's one reader (platform/socket_table.h).
#pragma once

#include "app/scoop/runtime_process_tree.h"
#include "platform/error.h"

namespace tw {

enum class runtimeListener {
  None,     // nothing listens where a connection to 127.0.0.1:PORT would go
  Service,  // every such listener is held by the started process tree
  Other,    // some such listener is held by a process outside it
};

// The listeners that would take a connection to 127.0.0.1:`port`, judged
// against the processes of `tree`.
Expected<runtimeListener> runtimeLoopbackListener(int port, const runtimeProcessTree& tree);

}  // namespace tw
