// The Scoop plans and receipts, read strictly, and written back when read.
#include "app/scoop/scoop_documents.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  std::string_view input = fuzz::text(data, size);
  (void)parseScoopPlan(input);
  (void)parseScoopBootstrapPlan(input);
  if (auto receipt = parseScoopBootstrapReceipt(input)) (void)encodeScoopDocument(*receipt);
  if (auto receipt = parseScoopReceipt(input)) (void)encodeScoopDocument(*receipt);
  return 0;
}
