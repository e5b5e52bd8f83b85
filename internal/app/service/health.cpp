/*
 * Probes a local service over three HTTP endpoints and reports the outcome as a HealthResult.
 * CheckHealth picks the targets: from the installed configuration when there is one, otherwise the
 * defaults followed by any compose deployment targets, deduplicated and tried in order until one
 * is healthy. CheckHealthWithTargets makes its three probes through the getHealthOK hook. It
 * records each failure's text and the first failure caused by this process running out of file
 * descriptors. The address helpers turn listen addresses into base URLs on a loopback host.
 */
#include "app/service/health.h"

#include "app/service/compose/compose_deployment.h"
#include "app/service/service_api.h"
#include "app/service/service_config.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/json_decode.h"
#include "platform/netaddr.h"
#include "platform/strings.h"

namespace tw {

std::string healthBaseURLFromAddr(const std::string& scheme, const std::string& addr, const std::string& fallback) {
  std::string value = normalizeAddr(addr);
  if (trimSpace(value).empty()) return fallback;
  std::string host, port;
  if (auto split = net::splitHostPort(value)) {
    host = split->host;
    port = split->port;
  } else {
    // When the address does not split, only a bare ":port" form is accepted; anything else gives
    // the fallback.
    if (!hasPrefix(value, ":")) return fallback;
    port = value.substr(1);
  }
  if (trimSpace(port).empty()) return fallback;
  host = trimSpace(host);
  if (host.empty() || host == "::" || host == "[::]" || host == "0.0.0.0") host = "127.0.0.1";
  std::string joined = contains(host, ":") ? "[" + host + "]:" + port : host + ":" + port;
  return scheme + "://" + joined;
}

healthCheckTargets healthCheckTargetsForConfig(const userConfig& cfg) {
  return healthCheckTargets{healthBaseURLFromAddr("http", cfg.AdminPort, defaultAdminBaseURL),
                            healthBaseURLFromAddr("https", cfg.ListenPort, defaultTLSBaseURL)};
}

healthCheckTargets normalizeHealthCheckTargets(const healthCheckTargets& targets) {
  auto clean = [](const std::string& value, const std::string& fallback) {
    std::string v = trimSpace(value);
    if (v.empty()) v = fallback;
    return trimRight(trimSpace(v), "/");
  };
  return healthCheckTargets{clean(targets.AdminBaseURL, defaultAdminBaseURL),
                            clean(targets.TLSBaseURL, defaultTLSBaseURL)};
}

std::vector<healthCheckTargets> appendUniqueHealthCheckTarget(std::vector<healthCheckTargets> existing,
                                                              const healthCheckTargets& candidate) {
  healthCheckTargets normalized = normalizeHealthCheckTargets(candidate);
  for (const auto& item : existing) {
    // Both sides are compared in normalised form, so entries that differ only in blanks or
    // trailing slashes are duplicates. The stored entry is the normalised candidate.
    if (normalizeHealthCheckTargets(item) == normalized) return existing;
  }
  existing.push_back(normalized);
  return existing;
}

Expected<std::string> getOK(const Context& ctx, const healthHTTPClient& client, const std::string& url) {
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.timeout = client.timeout;
  req.insecureSkipVerify = client.insecureSkipVerify;
  req.pool = client.pool;
  // Only the service's own listener is asked (health, capabilities).
  req.localService = true;
  // At most 1 MiB of the body is read, and once the head has arrived a
  // failure while reading the body is not reported.
  req.maxBody = healthBodyLimit;
  req.truncateAtMaxBody = true;
  req.ignoreBodyErrors = true;
  auto response = http::fetch(ctx, req);
  if (!response) return response.error();
  // A status outside 200–299 fails with the status text, even when a body arrived.
  if (response->code < 200 || response->code > 299) return errorf("%s returned %s", url, response->status);
  return std::move(response->body);
}

// Three separate hooks with the same default let each caller's probe be replaced on its own.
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
  // Fields are assigned only after the decoder finishes without error, so a partial decode never
  // leaves some build fields set and others empty.
  if (d.finish()) return;
  result->Version = version;
  result->BuildCommit = commit;
  result->BuildNumber = buildNumber;
}

}  // namespace

namespace {

void noteOwnFailure(const Error& err, HealthResult* result) {
  // Only descriptor exhaustion counts, and only the first such error is kept.
  if (!result->ownFailure && isError(err, fs::errNoDescriptors())) result->ownFailure = err;
}

}  // namespace

HealthResult CheckHealthWithTargets(const Context& ctx, const healthCheckTargets& input) {
  healthCheckTargets targets = normalizeHealthCheckTargets(input);
  healthHTTPClient admin;
  healthHTTPClient gateway;
  gateway.insecureSkipVerify = true;  // the gateway's certificate names the mirror hosts, not 127.0.0.1
  // The gateway gets a fresh pool of its own, so its unverified connections are not shared with
  // the admin client's pool.
  gateway.pool = http::newConnectionPool();
  HealthResult result;

  // All three probes run even after one fails, so Errors lists every failing endpoint with its
  // prefix.
  auto summary = getHealthOK(ctx, admin, targets.AdminBaseURL + adminSummaryPath);
  if (!summary) {
    result.Errors.push_back("summary: " + summary.error().text());
    noteOwnFailure(summary.error(), &result);
  } else {
    result.SummaryOK = true;
    readSummary(*summary, &result);
  }
  auto mirrors = getHealthOK(ctx, admin, targets.AdminBaseURL + adminMirrorsOverviewPath);
  if (!mirrors) {
    result.Errors.push_back("mirrors: " + mirrors.error().text());
    noteOwnFailure(mirrors.error(), &result);
  } else {
    result.MirrorsOK = true;
  }
  auto registry = getHealthOK(ctx, gateway, targets.TLSBaseURL + gatewayRegistryPath);
  if (!registry) {
    result.Errors.push_back("registry: " + registry.error().text());
    noteOwnFailure(registry.error(), &result);
  } else {
    result.RegistryOK = true;
  }
  return result;
}

HealthResult CheckHealth(const Context& ctx) {
  serviceConfigResult cfg = loadInstalledServiceConfig();
  // An unreadable configuration becomes an unhealthy result rather than an error, and no probe is
  // made.
  if (cfg.Err) {
    HealthResult result;
    result.Errors.push_back("service config: " + cfg.Err.text());
    noteOwnFailure(cfg.Err, &result);
    return result;
  }
  if (cfg.Found) return CheckHealthWithTargets(ctx, healthCheckTargetsForConfig(cfg.Config));
  std::vector<healthCheckTargets> candidates =
      appendUniqueHealthCheckTarget({}, healthCheckTargets{defaultAdminBaseURL, defaultTLSBaseURL});
  for (const auto& target : dockerComposeHealthCheckTargets()) {
    candidates = appendUniqueHealthCheckTarget(std::move(candidates), target);
  }
  HealthResult result;
  Error ownFailure;
  // Candidates are tried in order and the first healthy result wins. Otherwise the last
  // candidate's result is returned, carrying the first own failure seen across all candidates.
  for (const auto& target : candidates) {
    result = CheckHealthWithTargets(ctx, target);
    if (result.healthy()) return result;
    if (!ownFailure) ownFailure = result.ownFailure;
  }
  result.ownFailure = ownFailure;
  return result;
}

std::string HealthResult::SimpleFailureReason() const {
  std::vector<std::string> failed;
  if (!SummaryOK) failed.push_back("summary");
  if (!MirrorsOK) failed.push_back("mirrors");
  if (!RegistryOK) failed.push_back("registry");
  // All three flags set yet an error recorded still reads as a failure.
  if (failed.empty() && !Errors.empty()) return "unreachable";
  return join(failed, ",");
}

std::string HealthResult::SimpleStatusLine() const {
  if (healthy()) {
    std::string version = trimSpace(Version);
    return version.empty() ? "ok" : "ok version=" + version;
  }
  std::string reason = SimpleFailureReason();
  return reason.empty() ? "failed" : "failed reason=" + reason;
}

}  // namespace tw
