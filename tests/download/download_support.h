// Helpers of the download tests: the command run in process, its JSON result
// and events, a private directory, and a writer that reacts to a line.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "downloadcmd/cli.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "platform/json.h"
#include "support/read_file.h"

namespace tw::test {

struct DownloadRun {
  int code = -1;
  std::string out;
  std::string err;
  json::Value result;  // the parsed JSON result when "--json" was given
};

// A writer that keeps everything and runs `onLine` for every line that holds
// `needle`, once per line.
class WatchingWriter final : public Writer {
 public:
  WatchingWriter(std::string needle, std::function<void()> onLine)
      : needle_(std::move(needle)), onLine_(std::move(onLine)) {}
  Error write(std::string_view data) override {
    (void)buffer_.write(data);  // a buffer never fails
    if (!needle_.empty() && data.find(needle_) != std::string_view::npos && onLine_) onLine_();
    return Error();
  }
  std::string str() const { return buffer_.str(); }

 private:
  std::string needle_;
  std::function<void()> onLine_;
  BufferWriter buffer_;
};

inline DownloadRun runDownload(const std::vector<std::string>& args, Writer* errWriter = nullptr) {
  BufferWriter out, err;
  DownloadRun run;
  Writer& e = errWriter ? *errWriter : static_cast<Writer&>(err);
  run.code = downloadcmd::RunCLIWithCommandName(args, out, e, "tw-cli download");
  run.out = out.str();
  run.err = errWriter ? std::string() : err.str();
  if (!run.out.empty() && run.out.front() == '{') {
    if (auto v = json::parse(run.out)) run.result = *v;
  }
  return run;
}

inline std::string text(const json::Value& v, const std::string& key) {
  const json::Value* m = v.find(key);
  return m && m->isString() ? m->asString() : std::string();
}

inline long long number(const json::Value& v, const std::string& key) {
  const json::Value* m = v.find(key);
  return m && m->isNumber() ? m->asInt() : 0;
}

inline std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.members()) out.push_back(m.first);
  return out;
}

inline const std::vector<json::Value>& attempts(const json::Value& result) {
  static const std::vector<json::Value> none;
  const json::Value* a = result.find("attempts");
  return a ? a->items() : none;
}

// The "event" names of an NDJSON stream, with progress events left out.
inline std::vector<std::string> eventNames(const std::string& ndjson, bool withProgress = false) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < ndjson.size()) {
    size_t end = ndjson.find('\n', start);
    if (end == std::string::npos) end = ndjson.size();
    auto v = json::parse(ndjson.substr(start, end - start));
    if (v) {
      std::string name = text(*v, "event");
      if (name == "race") name += ":" + text(*v, "candidate");
      if (name == "selected") name += ":" + text(*v, "selected");
      if (name == "fallback") name += ":" + text(*v, "reason");
      if (withProgress || name != "progress") names.push_back(name);
    }
    start = end + 1;
  }
  return names;
}

inline std::string readFileOr(const std::string& path, const std::string& otherwise = "<missing>") {
  auto data = test::readFile(path);
  return data ? *data : otherwise;
}

// The names in a directory, sorted: what a transfer left behind.
inline std::vector<std::string> dirNames(const std::string& path) {
  std::vector<std::string> names;
  if (auto entries = fs::readDir(path)) {
    for (const auto& e : *entries) names.push_back(e.name);
  }
  return names;
}

// The temporary files ("….syn") left in a directory.
inline std::vector<std::string> synLeftovers(const std::string& path) {
  std::vector<std::string> names;
  for (auto& name : dirNames(path))
    if (name.ends_with(".syn")) names.push_back(name);
  return names;
}

inline fs::TempDir privateDir() {
  auto dir = fs::makeTempDir("", "tw-cli-download-test-");
  return std::move(*dir);
}

}  // namespace tw::test
