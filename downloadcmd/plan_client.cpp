#include "downloadcmd/plan_client.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "downloadcmd/probe_stream.h"
#include "platform/format.h"
#include "platform/json.h"

namespace tw::downloadcmd {
namespace {

using ordered = nlohmann::ordered_json;

std::string trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool sameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Go's name for a JSON value's kind in unmarshal errors.
std::string kindName(const ordered& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Error typeError(const ordered& v, const std::string& field, const std::string& type) {
  return errorf("json: cannot unmarshal %s into Go struct field %s of type %s", kindName(v), field, type);
}

// The member matching `name` exactly, else ignoring case: the name used.
const std::string* matchField(const std::string& key, std::initializer_list<const char*> names,
                              std::string& storage) {
  for (const char* n : names)
    if (key == n) return &(storage = n);
  for (const char* n : names)
    if (sameFold(key, n)) return &(storage = n);
  return nullptr;
}

Error readString(const ordered& v, const std::string& field, std::string& out) {
  if (v.is_null()) return Error();
  if (!v.is_string()) return typeError(v, field, "string");
  out = v.get<std::string>();
  return Error();
}

Error readBool(const ordered& v, const std::string& field, bool& out) {
  if (v.is_null()) return Error();
  if (!v.is_boolean()) return typeError(v, field, "bool");
  out = v.get<bool>();
  return Error();
}

Error readCandidate(const ordered& v, PlanCandidate& out) {
  if (v.is_null()) return Error();
  if (!v.is_object()) return typeError(v, "PlanResponse.candidates", "downloadcmd.PlanCandidate");
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string name;
    if (!matchField(it.key(), {"type", "url"}, name)) continue;
    Error err = name == "type" ? readString(it.value(), "PlanCandidate.type", out.type)
                               : readString(it.value(), "PlanCandidate.url", out.url);
    if (err) return err;
  }
  return Error();
}

Error syntaxError(const std::string& body) {
  std::string trimmed = trimSpace(body);
  if (trimmed.empty()) return newError("EOF");
  char c = trimmed[0];
  bool canStart = c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' ||
                  c == 'n';
  if (!canStart) return errorf("invalid character %s looking for beginning of value", format("'%s'", std::string(1, c)));
  return newError("unexpected end of JSON input");
}

}  // namespace

Expected<PlanResponse> decodePlanResponse(const std::string& body) {
  ordered doc;
  try {
    std::istringstream in(body);
    in >> doc;
  } catch (const nlohmann::json::exception&) {
    return syntaxError(body);
  }
  PlanResponse plan;
  if (doc.is_null()) return plan;
  if (!doc.is_object())
    return errorf("json: cannot unmarshal %s into Go value of type downloadcmd.PlanResponse", kindName(doc));
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    std::string name;
    if (!matchField(it.key(), {"supported", "ready", "strategy", "candidates", "reason", "error"}, name)) continue;
    const ordered& v = it.value();
    Error err;
    if (name == "supported") err = readBool(v, "PlanResponse.supported", plan.supported);
    else if (name == "ready") err = readBool(v, "PlanResponse.ready", plan.ready);
    else if (name == "strategy") err = readString(v, "PlanResponse.strategy", plan.strategy);
    else if (name == "reason") err = readString(v, "PlanResponse.reason", plan.reason);
    else if (name == "error") err = readString(v, "PlanResponse.error", plan.error);
    else if (name == "candidates") {
      if (v.is_null()) {
        plan.candidates.clear();
      } else if (!v.is_array()) {
        err = typeError(v, "PlanResponse.candidates", "[]downloadcmd.PlanCandidate");
      } else {
        plan.candidates.clear();
        for (const auto& item : v) {
          PlanCandidate c;
          if ((err = readCandidate(item, c))) break;
          plan.candidates.push_back(std::move(c));
        }
      }
    }
    if (err) return err;
  }
  return plan;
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

  exchangeLimits limits;
  limits.connectTimeout = connectTimeout_;
  limits.exchangeTimeout = connectTimeout_ + std::chrono::seconds(2);
  auto stream = probeStream::start(ctx, limits, std::move(request));
  auto head = stream->head();
  if (!head) {
    *err = head.error();
    stream->close();
    return std::nullopt;
  }
  std::string body;
  char buffer[copyBufferSize];
  for (;;) {
    auto r = stream->read(buffer, sizeof buffer);
    body.append(buffer, r.n);
    if (r.err == endOfData()) break;
    if (r.err) {
      *err = r.err;
      stream->close();
      return std::nullopt;
    }
  }
  stream->close();
  auto plan = decodePlanResponse(body);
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
  if (candidate.url.starts_with("http://") || candidate.url.starts_with("https://")) return candidate.url;
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, baseURL_.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return errorf("parse %q: %s", baseURL_, curl_url_strerror(rc));
  }
  // Set on a handle that holds the base, a reference is resolved against it.
  rc = curl_url_set(u, CURLUPART_URL, candidate.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return errorf("parse %q: %s", candidate.url, curl_url_strerror(rc));
  }
  char* text = nullptr;
  rc = curl_url_get(u, CURLUPART_URL, &text, 0);
  std::string out = text ? text : "";
  curl_free(text);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return errorf("parse %q: %s", candidate.url, curl_url_strerror(rc));
  return out;
}

std::optional<PlanCandidate> findPlanCandidate(const std::optional<PlanResponse>& plan, const std::string& typ) {
  if (!plan) return std::nullopt;
  for (const auto& c : plan->candidates) {
    if (c.type == typ && !trimSpace(c.url).empty()) return c;
  }
  return std::nullopt;
}

}  // namespace tw::downloadcmd
