// The progress line of a download: bytes written so far, as a percentage of
// the announced size when there is one, redrawn at most every 200 ms.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/context.h"
#include "platform/io.h"

namespace tw {

class progressWriter final : public Writer {
 public:
  // `total` is the expected size, or -1 when unknown; `output` null means
  // standard output.
  progressWriter(Writer& w, std::int64_t total, Writer* output);

  // Writes to the destination, counts, and redraws the line when 200 ms have
  // passed since the last one or the write failed.
  Error write(std::string_view data) override;
  // The final line and a line end.
  void Finish();
  void printProgress(bool force);

  std::int64_t written() const { return written_; }

 private:
  Writer& w_;
  Writer& output_;
  std::int64_t total_;
  std::int64_t written_ = 0;
  Clock::time_point lastPrint_;
  std::mutex printMutex_;
  bool showPercent_;
};

// "%d B", "%.2f KB", "%.2f MB" or "%.2f GB".
std::string humanSize(std::int64_t bytes);

}  // namespace tw
