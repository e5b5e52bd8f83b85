// The access control list of a file a download replaces, as its extended
// attribute system.posix_acl_access holds it: the file is the user's, and
// so is what the attribute says.
#include "downloadcmd/file_access.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  auto entries = downloadcmd::parseAccessList(fuzz::text(data, size));
  if (!entries) return 0;
  const unsigned common = downloadcmd::commonPermissions(*entries, 0777, true);
  if (common > 7) __builtin_trap();
  return 0;
}
