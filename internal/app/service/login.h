// QR-code login to the local service and the auth commands. The service
// keeps the login; this program only drives it and stores nothing. The
// token the service hands back is never printed, logged or kept.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/io.h"

namespace tw {

struct LoginOptions {
  std::string AdminURL;
  std::chrono::nanoseconds Timeout{0};
  std::chrono::nanoseconds Interval{0};
  bool NoQR = false;
};

struct LogoutOptions {
  std::string AdminURL;
};

struct AuthStatusOptions {
  std::string AdminURL;
};

struct loginProfile {
  std::string Username;
  bool IsPlus = false;
  std::string RoleExpiredAt;
};

struct AuthStatus {
  bool LoggedIn = false;
  loginProfile Profile;
};

struct wechatAuthQRCodeResponse {
  std::string SessionID;
  std::int64_t ExpireSeconds = 0;
  std::string QRCodeContent;
};

// The answer of a poll, without its token: only whether one was handed
// back is kept.
struct loginAuthResponse {
  bool HasToken = false;
  loginProfile Profile;
};

inline const std::chrono::seconds defaultLoginTimeout{120};
inline const std::chrono::seconds defaultLoginInterval{2};
// The whole-request limit of every request of the auth commands.
inline constexpr std::chrono::seconds loginRequestTimeout{10};

// Draws a QR code for the content on the writer; default renderTerminalQRCode.
extern std::function<Error(const std::string&, Writer&)> loginQRRenderer;

// The usage lines of the auth commands, for their own help and the
// listing of `tw-cli auth`.
inline constexpr const char* authLoginUsage =
    "tw-cli auth login [--admin-url URL] [--timeout DURATION] [--interval DURATION] [--no-qr]";
inline constexpr const char* authLogoutUsage = "tw-cli auth logout [--admin-url URL]";
inline constexpr const char* authStatusUsage = "tw-cli auth status [--admin-url URL]";

// The auth commands: `tw-cli auth login|logout|status [flags]`.
Error runCLIAuthLogin(const std::vector<std::string>& args);
Error runCLIAuthLogout(const std::vector<std::string>& args);
Error runCLIAuthStatus(const std::vector<std::string>& args);

Error LoginTarnwick(const Context& ctx, LoginOptions opts);
Error LogoutTarnwick(const Context& ctx, LogoutOptions opts);
Expected<AuthStatus> AuthStatusTarnwick(const Context& ctx, AuthStatusOptions opts);

// Blank: the default admin address; trimmed, trailing "/" removed.
std::string normalizeAdminURL(const std::string& u);
LoginOptions normalizeLoginOptions(LoginOptions opts);

Expected<wechatAuthQRCodeResponse> requestLoginQRCode(const Context& ctx, const std::string& adminURL,
                                                      const std::string& sessionID);
// HasToken tells whether the service handed back a token (the login is done).
Expected<loginAuthResponse> requestLoginAuth(const Context& ctx, const std::string& adminURL,
                                             const std::string& sessionID);
// Whether the service holds a login (401 means none).
Expected<bool> requestAuthCachePresent(const Context& ctx, const std::string& adminURL);
Expected<loginAuthResponse> requestAuthStatus(const Context& ctx, const std::string& adminURL);
Error requestLogout(const Context& ctx, const std::string& adminURL);

void printLoginSuccess(const loginProfile& profile);
void printAuthStatus(const AuthStatus& status);

}  // namespace tw
