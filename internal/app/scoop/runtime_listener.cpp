/*
 * Reports whose listener a loopback port's connections reach: none, only sockets of the started
 * process tree, or some socket outside it, matching listener inodes against the tree's sockets.
 */
#include "app/scoop/runtime_listener.h"

#include "platform/socket_table.h"

namespace tw {

Expected<runtimeListener> runtimeLoopbackListener(int port, const runtimeProcessTree& tree) {
  auto reached = sockets::loopbackListeners(port);
  if (!reached) return reached.error();
  if (reached->empty()) return runtimeListener::None;
  auto members = tree.members();
  if (!members) return members.error();
  std::set<std::uint64_t> held = sockets::socketsHeldBy(*members);
  for (const auto& listener : *reached) {
    // One listener missing from the tree's sockets makes the answer Other, whatever the rest are.
    if (!held.count(listener.inode)) return runtimeListener::Other;
  }
  return runtimeListener::Service;
}

}  // namespace tw
