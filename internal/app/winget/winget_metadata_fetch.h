// The fetching half of the signed catalog metadata: the signed-index lookup,
// the verified download into WinGet's cache, and the prefetches of the
// primary package and of the addresses WinGet logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/winget/winget_metadata.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

class wingetCaptureRunner;

// The outcome of one metadata fetch: a record when a file was placed now;
// none when the expected bytes were already there or nothing was due.
struct wingetMetadataFetch {
  std::optional<wingetMetadataRecord> record;
  bool placed = false;
};

struct wingetMetadataPrefetch {
  std::vector<wingetMetadataRecord> records;
  bool placed = false;
};

// Runs the signed-index lookup script once for `id`.
Expected<wingetCatalogRow> lookupWingetCatalogRow(const Context& ctx, wingetCaptureRunner& runner,
                                                  const std::string& root, const std::string& id);

// Fetches `source` through the download engine under `ctx` into
// `destination` (inside `root`) when its SHA-256 is `expected`.
Expected<wingetMetadataFetch> downloadWingetMetadata(const Context& ctx, const std::string& root,
                                                     const std::string& destination, const std::string& source,
                                                     const std::string& expected, const std::string& kind);

// The version data and pinned manifest of the package the user named.
Expected<std::vector<wingetMetadataRecord>> prefetchWingetPrimaryMetadata(const Context& ctx,
                                                                          wingetCaptureRunner& runner,
                                                                          const std::string& root,
                                                                          const std::string& id,
                                                                          const std::string& version);

// Fetches one metadata address that WinGet asked for.
Expected<wingetMetadataFetch> prefetchWingetMetadataURL(const Context& ctx, wingetCaptureRunner& runner,
                                                        const std::string& root, const std::string& raw);

// Fetches every metadata address found in WinGet's logs.
Expected<wingetMetadataPrefetch> prefetchWingetMetadataFromLogs(const Context& ctx, wingetCaptureRunner& runner,
                                                                const std::string& root, std::string_view logs);

}  // namespace tw
