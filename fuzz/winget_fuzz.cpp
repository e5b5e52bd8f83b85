// The WinGet readers of outside input: the source's version data (YAML or
// MSZIP), the native client's source export and verbose logs, and the
// prepared operation's arguments.
#include "app/winget/winget_official_source.h"
#include "app/winget/winget_preparation.h"
#include "app/winget/winget_selection.h"
#include "app/winget/winget_version_data.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  std::string_view input = fuzz::text(data, size);
  (void)decodeWingetVersionData(input);
  (void)parseWingetVersionData(input, "1.0.0");
  (void)findWingetManifestHash(input, "manifests/e/Example/App/1.0.0/ea1b2c3d.yaml");
  (void)wingetSourceTrusted(input);
  (void)parseWingetPreparation(fuzz::words(input));
  // The logs name paths below a workspace that does not exist here.
  if (auto selections = parseWingetSelections("/nonexistent/tw-cli-winget-fuzz", input))
    for (const auto& selection : *selections) (void)wingetInstallerSelectionJSON(selection);
  return 0;
}
