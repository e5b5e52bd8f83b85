// The download plan the service answers.
#include "downloadcmd/plan_client.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  auto plan = downloadcmd::decodePlanResponse(std::string(fuzz::text(data, size)));
  if (plan) {
    // Lookups run only on a plan that decoded: two candidate types and the empty type name, with
    // results unchecked.
    for (const char* type : {"origin", "tarnwick", ""}) (void)downloadcmd::findPlanCandidate(*plan, type);
  }
  return 0;
}
