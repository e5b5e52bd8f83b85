/*
 * Wraps a destination writer so that each write is forwarded and counted, and a carriage-return
 * progress line is redrawn on a separate output at most every 200 ms. The constructor decides once
 * whether a percentage can be shown. write counts the bytes and redraws under the print mutex, and
 * Finish forces a last redraw and ends the line.
 */
#include "app/service/download_progress.h"

#include "platform/format.h"

namespace tw {
namespace {

constexpr std::chrono::milliseconds printInterval{200};

}  // namespace

progressWriter::progressWriter(Writer& w, std::int64_t total, Writer* output)
    : w_(w), output_(output ? *output : standardOutput()), total_(total), lastPrint_(Clock::now()),
      showPercent_(total > 0) {}

Error progressWriter::write(std::string_view data) {
  Error err = w_.write(data);
  if (!err) written_ += static_cast<std::int64_t>(data.size());
  std::lock_guard<std::mutex> lock(printMutex_);
  Clock::time_point now = Clock::now();
  // A failed write redraws at once, so the line shows how far the download got. lastPrint_ starts
  // at construction, so the first timed redraw comes at least 200 ms in.
  if (err || now - lastPrint_ >= printInterval) {
    printProgress(false);
    lastPrint_ = now;
  }
  return err;
}

void progressWriter::Finish() {
  std::lock_guard<std::mutex> lock(printMutex_);
  printProgress(true);
  (void)output_.write("\n");
}

void progressWriter::printProgress(bool force) {
  // Before any byte has arrived only a forced redraw prints, so Finish on an empty download still
  // shows "0 B".
  if (!force && written_ == 0) return;
  if (showPercent_) {
    // For example, 524288 bytes written of 1048576 gives 50.00%.
    double percent = static_cast<double>(written_) / static_cast<double>(total_) * 100;
    (void)output_.write(format("\r下载进度: %6.2f%% (%s / %s)", percent, humanSize(written_), humanSize(total_)));
  } else {
    (void)output_.write(format("\r下载进度: 已下载 %s", humanSize(written_)));
  }
}

std::string humanSize(std::int64_t bytes) {
  constexpr std::int64_t KB = 1024, MB = 1024 * KB, GB = 1024 * MB;
  if (bytes >= GB) return format("%.2f GB", static_cast<double>(bytes) / GB);
  if (bytes >= MB) return format("%.2f MB", static_cast<double>(bytes) / MB);
  // Below 1024 the count is printed exactly; 1536 bytes gives "1.50 KB".
  if (bytes < KB) return format("%d B", static_cast<long long>(bytes));
  return format("%.2f KB", static_cast<double>(bytes) / KB);
}

}  // namespace tw
