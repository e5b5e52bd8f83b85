#include "downloadcmd/plan_client.h"

#include "downloadcmd/probe_stream.h"
#include "platform/format.h"
#include "platform/json.h"
#include "platform/json_decode.h"
#include "platform/strings.h"
#include "platform/url.h"

namespace tw::downloadcmd {

namespace {

// The largest plan answer read, as for the service's other small documents;
// a longer one fails the request.
constexpr std::size_t planAnswerLimit = 1 << 20;

// The whole exchange: connectTimeout + 2 s, held at the longest duration
// when the sum would pass it.
Duration exchangeLimit(Duration connectTimeout) {
  constexpr Duration grace = std::chrono::seconds(2);
  return connectTimeout > Duration::max() - grace ? Duration::max() : connectTimeout + grace;
}

Expected<PlanResponse> planFromDocument(const json::Value& doc) {
  PlanResponse plan;
  json::ObjectDecoder d(doc, "downloadcmd.PlanResponse", json::Lenient);
  d.field("supported", &plan.supported);
  d.field("ready", &plan.ready);
  d.field("strategy", &plan.strategy);
  d.objectList("candidates", "downloadcmd.PlanCandidate", &plan.candidates,
               [](json::ObjectDecoder& c, PlanCandidate& candidate) {
                 c.field("type", &candidate.type);
                 c.field("url", &candidate.url);
               });
  d.field("reason", &plan.reason);
  d.field("error", &plan.error);
  if (Error err = d.finish()) return err;
  return plan;
}

}  // namespace

Expected<PlanResponse> decodePlanResponse(const std::string& body) {
  std::string_view rest;
  auto doc = json::parseFirstValue(body, &rest);
  if (!doc) return doc.error();
  return planFromDocument(*doc);
}

TarnwickClient::TarnwickClient(const std::string& baseURL, Duration connectTimeout)
    : baseURL_(trimSpace(baseURL)), connectTimeout_(connectTimeout) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
}

std::optional<PlanResponse> TarnwickClient::Plan(const Context& ctx, const std::string& rawURL, Error* err) const {
  *err = Error();
  if (baseURL_.empty()) {
    *err = newError("admin url is empty");
    return std::nullopt;
  }
  json::Value payload = json::Value::object();
  payload.set("url", rawURL);
  exchangeRequest request;
  request.method = "POST";
  request.url = baseURL_ + "/api/skeinroute/plan";
  request.headers.push_back("Content-Type: application/json");
  request.body = json::encode(payload);
  // Only the service plans: another account's listener on its port is
  // no plan, and the download goes as it would with no service.
  request.localService = true;

  exchangeLimits limits;
  limits.connectTimeout = connectTimeout_;
  limits.exchangeTimeout = exchangeLimit(connectTimeout_);
  limits.maxBody = planAnswerLimit;
  auto stream = probeStream::start(ctx, limits, std::move(request));
  auto head = stream->head();
  if (!head) {
    *err = head.error();
    stream->close();
    return std::nullopt;
  }
  // The answer is decoded as it arrives; reading stops with its first value.
  json::FirstValueReader reader;
  for (;;) {
    auto r = stream->readView(copyBufferSize);
    if (reader.feed(r.data) || r.err == endOfData()) break;
    if (r.err) {
      *err = r.err;
      stream->close();
      return std::nullopt;
    }
  }
  stream->close();
  auto doc = reader.finish();
  if (!doc) {
    *err = doc.error();
    return std::nullopt;
  }
  auto plan = planFromDocument(*doc);
  if (!plan) {
    *err = plan.error();
    return std::nullopt;
  }
  if (head->code < 200 || head->code > 299) {
    *err = !plan->error.empty() ? newError(plan->error) : errorf("plan request failed: %s", head->status);
  }
  return *plan;
}

Expected<std::string> TarnwickClient::AbsoluteCandidateURL(const PlanCandidate& candidate) const {
  // An absolute URL goes as the service wrote it, once it parses: one that
  // does not is refused here, before any attempt.
  if (candidate.url.starts_with("http://") || candidate.url.starts_with("https://")) {
    if (auto parsed = net::parseURL(candidate.url); !parsed) return parsed.error();
    return candidate.url;
  }
  auto base = net::parseURL(baseURL_);
  if (!base) return base.error();
  auto ref = net::parseURL(candidate.url);
  if (!ref) return ref.error();
  return base->resolveReference(*ref).toString();
}

std::optional<PlanCandidate> findPlanCandidate(const std::optional<PlanResponse>& plan, const std::string& typ) {
  if (!plan) return std::nullopt;
  for (const auto& c : plan->candidates) {
    if (c.type == typ && !trimSpace(c.url).empty()) return c;
  }
  return std::nullopt;
}

}  // namespace tw::downloadcmd
