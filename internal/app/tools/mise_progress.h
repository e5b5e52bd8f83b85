// The mise download observer: a local reverse proxy on 127.0.0.1 between
// mise and the gateway for one mise run.
//
// Every gateway URL mise is told to use (MISE_URL_REPLACEMENTS and
// MISE_GO_DOWNLOAD_MIRROR) is rewritten to a route of the proxy; the proxy
// forwards each request unchanged to its gateway URL, with the mise gateway
// hosts pinned to 127.0.0.1, and prints one progress line per transfer per
// second. mise still fetches the same bytes and verifies them itself.
//
// The tool runner starts it through its mise step (toolRunMiseStep), whose
// value is startMiseProgress.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "app/tools/tool_run_steps.h"
#include "platform/error.h"
#include "platform/io.h"

namespace tw {

class miseProgressProxy final : public toolProgressObserver {
 public:
  struct Impl;
  explicit miseProgressProxy(std::unique_ptr<Impl> impl);
  miseProgressProxy(const miseProgressProxy&) = delete;
  miseProgressProxy& operator=(const miseProgressProxy&) = delete;
  // Stops an observer that was never closed, without the closing line.
  ~miseProgressProxy() override;

  // Stops the observer once the child has exited: cancels the requests in
  // flight, shuts the server down (gracefully within the grace period, then
  // at once), stops the reporter and prints the closing line, which tells
  // whether `commandErr` is set. Only the first call does anything.
  void close(const Error& commandErr) override;

  // The listener's address, "127.0.0.1:PORT".
  std::string address() const;
  // The pin table: gateway authority -> "127.0.0.1:PORT".
  const std::map<std::string, std::string>& pins() const;

 private:
  std::unique_ptr<Impl> impl_;
};

struct miseProgressStart {
  std::unique_ptr<miseProgressProxy> proxy;
  std::map<std::string, std::string> environment;  // the child's overrides from now on
};

// The reporter's cadence and the shutdown grace period.
struct miseProgressTiming {
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds shutdownGrace{3000};
};

// Starts the observer for the command's overrides `environment` (not
// changed) and prints its opening line on `output`, where every later line
// goes too. The result's environment holds every entry plus MISE_RAW=1 and
// the rewritten MISE_URL_REPLACEMENTS and MISE_GO_DOWNLOAD_MIRROR; when a
// proxy variable is set, NO_PROXY and no_proxy name 127.0.0.1 too
// (withToolNoProxyEntries), so mise reaches the observer directly.
Expected<miseProgressStart> startMiseProgress(const std::map<std::string, std::string>& environment,
                                              Writer& output, const miseProgressTiming& timing = {});

}  // namespace tw
