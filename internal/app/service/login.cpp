/*
 * Drives login to the local admin service and the three auth commands. LoginTarnwick asks for a QR
 * code, shows it, then polls the auth endpoint with the returned session id until a token is
 * reported or the time limit passes. Status first probes a cache endpoint and asks the auth
 * endpoint only if that succeeds. Every request goes through sendAdminRequest with a fixed timeout
 * and the localService flag, and every POST through postAdminJSON, which turns an answer outside
 * 2xx into an error showing a redacted, shortened body.
 */
#include "app/service/login.h"

#include <algorithm>

#include "app/core/cli_flags.h"
#include "app/core/output.h"
#include "app/service/health.h"
#include "app/service/login_redaction.h"
#include "app/service/service_api.h"
#include "app/service/terminal_qr.h"
#include "platform/format.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/json_decode.h"
#include "platform/signals.h"
#include "platform/strings.h"
#include "platform/url.h"

namespace tw {

// The QR drawing is a replaceable function value; with --no-qr it is not called at all.
std::function<Error(const std::string&, Writer&)> loginQRRenderer = renderTerminalQRCode;

namespace {

// How much of a refused answer the error shows.
constexpr size_t adminErrorSnippetLimit = 512;
// The longest login wait the clock is asked for.
constexpr std::chrono::hours longestLoginLimit{24 * 365 * 50};

void sayLogin(const std::string& line) { sayLineOn(*loginOutput, line); }

// Every line of the auth commands, their usage too, goes to loginOutput.
void printUsage(const std::string& usage) { (void)loginOutput->write("Usage:\n  " + usage + "\n"); }

Error loginTimedOut() { return newError("login timed out waiting for QR scan"); }

Error adminResponseError(const std::string& operation, const std::string& url, const http::Response& response) {
  std::string text = redactLoginTokens(response.body);
  // The body is redacted whole and only then cut to 512 bytes, so the cut cannot leave a partial
  // token the redactor would fail to see.
  if (text.size() > adminErrorSnippetLimit) text.resize(adminErrorSnippetLimit);
  text = trimSpace(text);
  // A body that is blank after trimming is replaced with the status text of the code, so the error
  // always ends with some reason.
  if (text.empty()) text = std::string(http::statusText(response.code));
  // The URL is also redacted before it is put into the error.
  return errorf("%s request %s failed with HTTP %d: %s", operation, net::redactedURL(url), response.code, text);
}

Expected<http::Response> sendAdminRequest(const Context& ctx, http::Request req) {
  // These settings replace whatever the caller put in the request, so every auth request has the
  // same limit.
  req.timeout = loginRequestTimeout;
  req.localService = true;
  return http::fetch(ctx, req);
}

// The one POST of the auth commands; `decode` gets the first JSON value of
// the answer, or null for an empty answer.
Error postAdminJSON(const Context& ctx, const std::string& url, const json::Value& payload,
                    const std::function<Error(const json::Value&)>& decode, const std::string& operation) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.body = json::encode(payload);
  req.headers.emplace_back("Content-Type", "application/json");
  auto response = sendAdminRequest(ctx, req);
  if (!response) return response.error();
  // Only 200 to 299 count as success; a redirect or any other code becomes an error with the
  // redacted body.
  if (response->code < 200 || response->code > 299) return adminResponseError(operation, url, *response);
  // A blank body is success without calling decode, so the output struct keeps its defaults; for
  // the QR request the missing-field checks then fail.
  if (json::onlyWhiteSpace(response->body)) return Error();
  std::string_view rest;
  // Only the first JSON value is decoded; anything after it is left in rest and not checked.
  auto doc = json::parseFirstValue(response->body, &rest);
  if (!doc) return errorf("decode %s response: %w", operation, doc.error());
  if (Error err = decode(*doc)) return errorf("decode %s response: %w", operation, err);
  return Error();
}

json::Value sessionPayload(const std::string& sessionID) {
  json::Value v = json::Value::object();
  v.set("session_id", sessionID);
  return v;
}

void profileFields(json::ObjectDecoder& d, loginProfile* p) {
  d.field("username", &p->Username);
  d.field("is_plus", &p->IsPlus);
  d.field("role_expired_at", &p->RoleExpiredAt);
}

std::string planLabel(bool isPlus) { return isPlus ? "Plus" : "Free"; }

void printExpiry(const loginProfile& p) {
  // A blank expiry prints nothing, as it does for a free plan.
  if (!trimSpace(p.RoleExpiredAt).empty()) sayLogin(format("Plus 到期时间: %s", p.RoleExpiredAt));
}

// Parses the flags of one auth command; a word left over is a usage error.
Error parseAuthFlags(FlagSet& fs, const std::vector<std::string>& args, const std::string& usage) {
  if (Error err = parseCLIFlags(fs, args)) return err;
  // A positional word left after the flags is refused with the usage line.
  if (!fs.args().empty()) return errorf("usage: %s", usage);
  return Error();
}

}  // namespace

std::string normalizeAdminURL(const std::string& u) {
  std::string v = trimSpace(u);
  if (v.empty()) v = defaultAdminBaseURL;
  return trimRight(v, "/");
}

LoginOptions normalizeLoginOptions(LoginOptions opts) {
  opts.AdminURL = normalizeAdminURL(opts.AdminURL);
  // Zero or negative values fall back to the defaults, 120 s for the timeout and 2 s for the
  // interval.
  if (opts.Timeout <= std::chrono::nanoseconds::zero()) opts.Timeout = defaultLoginTimeout;
  if (opts.Interval <= std::chrono::nanoseconds::zero()) opts.Interval = defaultLoginInterval;
  return opts;
}

Expected<wechatAuthQRCodeResponse> requestLoginQRCode(const Context& ctx, const std::string& adminURL,
                                                      const std::string& sessionID) {
  wechatAuthQRCodeResponse out;
  Error err = postAdminJSON(
      ctx, adminURL + adminLoginQRCodePath, sessionPayload(sessionID),
      [&](const json::Value& doc) {
        // Lenient decoding, the same mode every decoder here uses.
        json::ObjectDecoder d(doc, "wechatAuthQRCodeResponse", json::Lenient);
        d.field("session_id", &out.SessionID);
        d.field("expire_seconds", &out.ExpireSeconds);
        d.field("qrcode_content", &out.QRCodeContent);
        return d.finish();
      },
      "login");
  if (err) return err;
  // Both fields are required; blank counts as missing, since the polls need the session id and the
  // QR code needs its content.
  if (trimSpace(out.SessionID).empty()) return newError("login QR response missing session_id");
  if (trimSpace(out.QRCodeContent).empty()) return newError("login QR response missing qrcode_content");
  return out;
}

Expected<loginAuthResponse> requestLoginAuth(const Context& ctx, const std::string& adminURL,
                                             const std::string& sessionID) {
  loginAuthResponse out;
  Error err = postAdminJSON(
      ctx, adminURL + adminLoginAuthPath, sessionPayload(sessionID),
      [&](const json::Value& doc) {
        // The token stays inside this call: only its presence leaves it.
        std::string token;
        json::ObjectDecoder d(doc, "loginAuthResponse", json::Lenient);
        d.field("token", &token);
        d.object("profile", "loginProfile", [&](json::ObjectDecoder& p) { profileFields(p, &out.Profile); });
        Error e = d.finish();
        // Only the presence of a non-blank token is kept, and the local copy is overwritten with
        // zero bytes before it goes out of scope.
        out.HasToken = !trimSpace(token).empty();
        std::fill(token.begin(), token.end(), '\0');
        return e;
      },
      "login");
  if (err) return err;
  return out;
}

Expected<bool> requestAuthCachePresent(const Context& ctx, const std::string& adminURL) {
  http::Request req;
  req.url = adminURL + adminTrafficBalanceCachePath;
  auto response = sendAdminRequest(ctx, req);
  if (!response) return response.error();
  // 401 means no login and is not an error; any other code outside 2xx is reported as an auth
  // status failure.
  if (response->code == 401) return false;
  if (response->code >= 200 && response->code <= 299) return true;
  return adminResponseError("auth status", req.url, *response);
}

Expected<loginAuthResponse> requestAuthStatus(const Context& ctx, const std::string& adminURL) {
  auto present = requestAuthCachePresent(ctx, adminURL);
  if (!present) return present.error();
  // With no login, an empty answer is returned whose HasToken is false; otherwise the auth
  // endpoint is asked with an empty session id for the profile.
  if (!*present) return loginAuthResponse{};
  return requestLoginAuth(ctx, adminURL, "");
}

Error requestLogout(const Context& ctx, const std::string& adminURL) {
  return postAdminJSON(
      ctx, adminURL + adminLogoutPath, json::Value::object(),
      [](const json::Value& doc) {
        // An object, or null, is accepted as is; any other value goes through an object decoder so
        // that its finish returns the error.
        if (doc.isObject() || doc.isNull()) return Error();
        json::ObjectDecoder d(doc, "map[string]interface {}", json::Lenient);
        return d.finish();
      },
      "logout");
}

void printLoginSuccess(const loginProfile& profile) {
  sayLogin(format("登录成功: %s (%s)", profile.Username, planLabel(profile.IsPlus)));
  printExpiry(profile);
}

void printAuthStatus(const AuthStatus& status) {
  if (!status.LoggedIn) {
    sayLogin("未登录");
    return;
  }
  const loginProfile& p = status.Profile;
  // When the username is blank, only the plan is printed.
  if (trimSpace(p.Username).empty()) sayLogin(format("已登录 (%s)", planLabel(p.IsPlus)));
  else sayLogin(format("已登录: %s (%s)", p.Username, planLabel(p.IsPlus)));
  printExpiry(p);
}

Error LoginTarnwick(const Context& ctx, LoginOptions opts) {
  opts = normalizeLoginOptions(opts);
  // The QR request sends an empty session id; the id in the answer is the one every poll uses.
  auto code = requestLoginQRCode(ctx, opts.AdminURL, "");
  if (!code) return code.error();

  sayLogin("微信扫码登录 Tarnwick");
  sayLogin(format("Tarnwick admin panel: %s", net::redactedURL(opts.AdminURL)));
  sayLogin("请使用微信扫描二维码完成登录。");
  if (opts.NoQR) {
    sayLogin(format("QR content: %s", code->QRCodeContent));
  } else if (Error err = loginQRRenderer(code->QRCodeContent, *loginOutput)) {
    return errorf("render QR code: %w", err);
  }

  // Worked limit: with a 120 s timeout and ExpireSeconds 60 the wait is 60 s, and with 300 it
  // stays 120 s. The timeout is first capped at about fifty years, and the expiry is clamped to
  // 2^32 before the seconds are compared.
  Clock::duration limit = std::min<Clock::duration>(opts.Timeout, longestLoginLimit);
  if (code->ExpireSeconds > 0 && std::chrono::seconds(std::min<std::int64_t>(code->ExpireSeconds, 1LL << 32)) < limit)
    limit = std::chrono::seconds(code->ExpireSeconds);
  const Context limited = ctx.withTimeout(limit);
  const Clock::duration interval = opts.Interval;
  Clock::time_point nextTick = Clock::now() + interval;

  for (;;) {
    auto poll = requestLoginAuth(limited, opts.AdminURL, code->SessionID);
    // A failed poll after the deadline is reported as a timeout rather than as the request's own
    // error.
    if (!poll) return limited.done() ? loginTimedOut() : poll.error();
    if (poll->HasToken) {
      printLoginSuccess(poll->Profile);
      return Error();
    }
    // Like a ticker: the next tick is due on the interval grid; one that
    // passed while the poll ran is taken at once.
    Clock::time_point now = Clock::now();
    // Worked ticks, with an interval of 2 s from t0: a poll ending at t0+5 skips the wait for
    // t0+2, then t0+4 has also passed, so the next tick moves to t0+6. A wait cut short by the
    // deadline ends with a timeout.
    if (nextTick > now && limited.waitFor(nextTick - now)) return loginTimedOut();
    // The deadline is checked even when no wait was needed, so a stream of late polls still stops.
    if (limited.done()) return loginTimedOut();
    now = Clock::now();
    nextTick += interval;
    if (nextTick <= now) nextTick += ((now - nextTick) / interval + 1) * interval;
  }
}

Error LogoutTarnwick(const Context& ctx, LogoutOptions opts) {
  if (Error err = requestLogout(ctx, normalizeAdminURL(opts.AdminURL))) return err;
  sayLogin("退出登录成功");
  return Error();
}

Expected<AuthStatus> AuthStatusTarnwick(const Context& ctx, AuthStatusOptions opts) {
  auto answer = requestAuthStatus(ctx, normalizeAdminURL(opts.AdminURL));
  if (!answer) return answer.error();
  AuthStatus status;
  // LoggedIn is set only when a token is reported; otherwise the profile stays empty.
  if (answer->HasToken) {
    status.LoggedIn = true;
    status.Profile = answer->Profile;
  }
  return status;
}

Error runCLIAuthLogin(const std::vector<std::string>& args) {
  // Only a lone help word prints the usage; a help word among other arguments goes to flag
  // parsing.
  if (args.size() == 1 && isHelpWord(args[0])) {
    printUsage(authLoginUsage);
    return Error();
  }
  FlagSet fs("auth login");
  std::string adminURL;
  std::chrono::nanoseconds timeout{}, interval{};
  bool noQR = false;
  fs.stringVar(&adminURL, "admin-url", defaultAdminBaseURL, "Tarnwick admin base URL");
  fs.durationVar(&timeout, "timeout", defaultLoginTimeout, "login timeout");
  fs.durationVar(&interval, "interval", defaultLoginInterval, "login poll interval");
  fs.boolVar(&noQR, "no-qr", false, "print QR content instead of terminal QR code");
  if (Error err = parseAuthFlags(fs, args, authLoginUsage)) return err;
  // The trimmed flags are passed as given; LoginTarnwick fills in the defaults for a blank URL and
  // non-positive durations.
  return LoginTarnwick(signals::commandContext(), LoginOptions{trimSpace(adminURL), timeout, interval, noQR});
}

Error runCLIAuthLogout(const std::vector<std::string>& args) {
  if (args.size() == 1 && isHelpWord(args[0])) {
    printUsage(authLogoutUsage);
    return Error();
  }
  FlagSet fs("auth logout");
  std::string adminURL;
  fs.stringVar(&adminURL, "admin-url", defaultAdminBaseURL, "Tarnwick admin base URL");
  if (Error err = parseAuthFlags(fs, args, authLogoutUsage)) return err;
  return LogoutTarnwick(signals::commandContext(), LogoutOptions{trimSpace(adminURL)});
}

Error runCLIAuthStatus(const std::vector<std::string>& args) {
  if (args.size() == 1 && isHelpWord(args[0])) {
    printUsage(authStatusUsage);
    return Error();
  }
  FlagSet fs("auth status");
  std::string adminURL;
  fs.stringVar(&adminURL, "admin-url", defaultAdminBaseURL, "Tarnwick admin base URL");
  if (Error err = parseAuthFlags(fs, args, authStatusUsage)) return err;
  auto status = AuthStatusTarnwick(signals::commandContext(), AuthStatusOptions{trimSpace(adminURL)});
  if (!status) return status.error();
  printAuthStatus(*status);
  return Error();
}

}  // namespace tw
