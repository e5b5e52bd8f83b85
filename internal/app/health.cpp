/*
 * Works out where the local service answers and probes it. CheckHealth takes the admin and TLS
 * addresses of the installed service configuration. When there is none, it tries the default URLs
 * and then each Docker Compose target in turn. CheckHealthWithTargets fetches the admin summary,
 * the mirrors overview and the gateway's registry path through the replaceable getHealthOK,
 * setting one OK flag per fetch and collecting error texts. The status-line methods condense those
 * flags, and base URLs are normalized both before use and before comparison.
 */
#include "app/health.h"

#include "app/service_config.h"
#include "app/service_docker.h"
#include "platform/format.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/json_decode.h"
#include "platform/strings.h"

namespace tw {
namespace {

// Go's net.SplitHostPort: "host:port" or "[host]:port".
bool splitHostPort(const std::string& hostport, std::string* host, std::string* port) {
  // The last colon splits host from port: "[::1]:8080" gives host "::1" and port "8080", and a
  // bracketed host must end right before that colon.
  size_t i = hostport.rfind(':');
  if (i == std::string::npos) return false;
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string::npos || end + 1 != i) return false;
    *host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    *host = hostport.substr(0, i);
    // An unbracketed host that still holds a colon, as in "a:b:80", is ambiguous and rejected.
    if (host->find(':') != std::string::npos) return false;
  }
  if (hostport.find('[', j) != std::string::npos) return false;
  if (hostport.find(']', k) != std::string::npos) return false;
  *port = hostport.substr(i + 1);
  return true;
}

// Stops a transfer once the body limit is reached.
Error bodyLimitReached() {
  // Built once on first use; the body callback returns it to end the transfer, and getOK then
  // ignores it because the head was already seen.
  static const Error e = newError("health body limit reached");
  return e;
}

}  // namespace

std::string healthBaseURLFromAddr(const std::string& scheme, const std::string& addr, const std::string& fallback) {
  std::string value = normalizeAddr(addr);
  if (trimSpace(value).empty()) return fallback;
  std::string host, port;
  if (!splitHostPort(value, &host, &port)) {
    if (!hasPrefix(value, ":")) return fallback;
    host.clear();
    port = value.substr(1);
  }
  if (trimSpace(port).empty()) return fallback;
  host = trimSpace(host);
  if (host.empty() || host == "::" || host == "[::]" || host == "0.0.0.0") host = "127.0.0.1";
  // A host with a colon is IPv6 and needs brackets again, so "::1" with port 8080 joins as
  // "[::1]:8080".
  std::string joined = contains(host, ":") ? "[" + host + "]:" + port : host + ":" + port;
  return scheme + "://" + joined;
}

healthCheckTargets healthCheckTargetsForConfig(const userConfig& cfg) {
  return healthCheckTargets{healthBaseURLFromAddr("http", cfg.AdminPort, defaultAdminBaseURL),
                            healthBaseURLFromAddr("https", cfg.ListenPort, defaultTLSBaseURL)};
}

healthCheckTargets normalizeHealthCheckTargets(const healthCheckTargets& targets) {
  // Blank values take the default, and trailing slashes are cut so that appended paths join with a
  // single slash and equal URLs compare equal.
  auto clean = [](const std::string& value, const std::string& fallback) {
    std::string v = trimSpace(value);
    if (v.empty()) v = fallback;
    return trimRight(trimSpace(v), "/");
  };
  return healthCheckTargets{clean(targets.AdminBaseURL, defaultAdminBaseURL),
                            clean(targets.TLSBaseURL, defaultTLSBaseURL)};
}

// Takes the list by value and returns it, so callers move it through; the candidate is stored
// normalized and skipped when an existing entry normalizes to the same pair.
std::vector<healthCheckTargets> appendUniqueHealthCheckTarget(std::vector<healthCheckTargets> existing,
                                                              const healthCheckTargets& candidate) {
  healthCheckTargets normalized = normalizeHealthCheckTargets(candidate);
  for (const auto& item : existing) {
    if (normalizeHealthCheckTargets(item) == normalized) return existing;
  }
  existing.push_back(normalized);
  return existing;
}

Expected<std::string> getOK(const Context& ctx, const healthHTTPClient& client, const std::string& url) {
  if (Error err = http::checkURL(url)) return err;
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.timeout = client.timeout;
  req.insecureSkipVerify = client.insecureSkipVerify;
  std::string body;
  std::string status;
  int code = 0;
  bool headSeen = false;
  auto response = http::stream(
      ctx, req,
      [&](const http::Response& head) {
        headSeen = true;
        status = head.status;
        code = head.code;
        return Error();
      },
      [&](std::string_view chunk) {
        // Keeps at most healthBodyLimit bytes: a chunk is cut to the remaining room, and reaching
        // the limit stops the transfer.
        size_t room = healthBodyLimit - body.size();
        body.append(chunk.substr(0, room));
        if (body.size() >= healthBodyLimit) return bodyLimitReached();
        return Error();
      });
  // Once the answer's head arrived, a failure while reading the body is not
  // reported: what was read counts as the body.
  if (!response && !headSeen) return response.error();
  // Any status outside 200–299 fails the check with the status text, whatever the body held.
  if (code < 200 || code > 299) return errorf("%s returned %s", url, status);
  return body;
}

// Process-wide hooks, each CheckHealth by default, so one check path can be swapped without
// touching the others.
healthChecker checkHealth = CheckHealth;
healthChecker checkHealthForUpgrade = CheckHealth;
healthChecker checkHealthForToolDoctor = CheckHealth;
std::function<Expected<std::string>(const Context&, const healthHTTPClient&, const std::string&)> getHealthOK = getOK;

namespace {

// A summary that does not decode leaves the build fields empty.
void readSummary(const std::string& body, HealthResult* result) {
  auto doc = json::parseDocument(body);
  if (!doc) return;
  std::string version, commit, buildNumber;
  json::ObjectDecoder d(*doc, "healthSummary", json::Lenient);
  d.field("version", &version).field("commit", &commit).field("build_number", &buildNumber);
  // Fields are copied only after a successful decode, so a partly valid summary sets none of them.
  if (d.finish()) return;
  result->Version = version;
  result->BuildCommit = commit;
  result->BuildNumber = buildNumber;
}

}  // namespace

HealthResult CheckHealthWithTargets(const Context& ctx, const healthCheckTargets& input) {
  healthCheckTargets targets = normalizeHealthCheckTargets(input);
  healthHTTPClient admin;
  healthHTTPClient gateway;
  gateway.insecureSkipVerify = true;  // the gateway's certificate names the mirror hosts, not 127.0.0.1
  HealthResult result;

  auto summary = getHealthOK(ctx, admin, targets.AdminBaseURL + adminSummaryPath);
  if (!summary) {
    result.Errors.push_back("summary: " + summary.error().text());
  } else {
    result.SummaryOK = true;
    readSummary(*summary, &result);
  }
  auto mirrors = getHealthOK(ctx, admin, targets.AdminBaseURL + adminMirrorsOverviewPath);
  if (!mirrors) result.Errors.push_back("mirrors: " + mirrors.error().text());
  else result.MirrorsOK = true;
  auto registry = getHealthOK(ctx, gateway, targets.TLSBaseURL + gatewayRegistryPath);
  if (!registry) result.Errors.push_back("registry: " + registry.error().text());
  else result.RegistryOK = true;
  return result;
}

HealthResult CheckHealth(const Context& ctx) {
  serviceConfigResult cfg = loadInstalledServiceConfig();
  // A configuration that fails to load yields a result with every check flagged as failed; a found
  // configuration is the only target probed, with no fallbacks.
  if (cfg.Err) {
    HealthResult result;
    result.Errors.push_back("service config: " + cfg.Err.text());
    return result;
  }
  if (cfg.Found) return CheckHealthWithTargets(ctx, healthCheckTargetsForConfig(cfg.Config));
  std::vector<healthCheckTargets> candidates =
      appendUniqueHealthCheckTarget({}, healthCheckTargets{defaultAdminBaseURL, defaultTLSBaseURL});
  for (const auto& target : dockerComposeHealthCheckTargets()) {
    candidates = appendUniqueHealthCheckTarget(std::move(candidates), target);
  }
  HealthResult result;
  // Candidates are tried in order and the first healthy one wins; if none is healthy, the last
  // candidate's result is returned.
  for (const auto& target : candidates) {
    result = CheckHealthWithTargets(ctx, target);
    if (result.healthy()) break;
  }
  return result;
}

std::string HealthResult::SimpleFailureReason() const {
  std::vector<std::string> failed;
  if (!SummaryOK) failed.push_back("summary");
  if (!MirrorsOK) failed.push_back("mirrors");
  if (!RegistryOK) failed.push_back("registry");
  // Names the failed checks joined by commas, e.g. "summary,registry"; with all three OK but
  // errors recorded the reason is "unreachable", and with neither it is empty.
  if (failed.empty() && !Errors.empty()) return "unreachable";
  return join(failed, ",");
}

std::string HealthResult::SimpleStatusLine() const {
  if (healthy()) {
    std::string version = trimSpace(Version);
    return version.empty() ? "ok" : "ok version=" + version;
  }
  std::string reason = SimpleFailureReason();
  // A failure with an empty reason prints bare "failed", while a healthy result prints "ok" plus
  // "version=..." when a version was read.
  return reason.empty() ? "failed" : "failed reason=" + reason;
}

}  // namespace tw
