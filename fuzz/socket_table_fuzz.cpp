// The readers of the kernel's socket and process tables: lines whose
// content other users' sockets and process names shape, and the socket
// diagnostics messages.
#include "platform/socket_table.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw::sockets;
  std::string_view input = tw::fuzz::text(data, size);
  (void)parseTableLine(input, false);
  (void)parseTableLine(input, true);
  (void)parseProcessStat(input);
  (void)parseSocketLink(input);
  bool done = false;
  (void)parseDiagMessages(input, &done);
  return 0;
}
