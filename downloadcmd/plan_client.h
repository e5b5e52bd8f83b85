// The client of the service's plan endpoint, "/api/skeinroute/plan".
#pragma once

#include <optional>
#include <string>

#include "downloadcmd/download.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw::downloadcmd {

class TarnwickClient {
 public:
  // The base URL loses surrounding white space and every trailing "/"; each
  // exchange is limited to connectTimeout + 2 s, and its answer to 1 MiB.
  TarnwickClient(const std::string& baseURL, Duration connectTimeout);

  // The plan (absent when none could be read) and the request's error.
  std::optional<PlanResponse> Plan(const Context& ctx, const std::string& rawURL, Error* err) const;

  // The candidate's URL made absolute against the base URL; an absolute
  // one is kept as written. A URL that does not parse is its parse error.
  Expected<std::string> AbsoluteCandidateURL(const PlanCandidate& candidate) const;

  const std::string& baseURL() const { return baseURL_; }

 private:
  std::string baseURL_;
  Duration connectTimeout_;
};

inline TarnwickClient NewTarnwickClient(const std::string& baseURL, Duration connectTimeout) {
  return TarnwickClient(baseURL, connectTimeout);
}

// The first candidate of type `typ` (exact) whose URL is not blank.
std::optional<PlanCandidate> findPlanCandidate(const std::optional<PlanResponse>& plan, const std::string& typ);

// Reads the first JSON value of `body` as a plan; later data is not read.
Expected<PlanResponse> decodePlanResponse(const std::string& body);

}  // namespace tw::downloadcmd
