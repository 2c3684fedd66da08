/*
 * Implements the login, logout and session endpoints and the two request guards over the
 * process-wide session manager. handleLogin checks credentials through the manager and sets the
 * auth_token cookie; later requests carry that token as the cookie or in the Authorization or
 * X-Session-Token header. authRequired validates it and passes a copy of the request that holds
 * the session under kAuthSessionKey, which currentSession, adminRequired, handleSession and
 * handleLogout read back. adminRequired only admits a request if authRequired ran before it.
 * Failures are answered as JSON error replies with the fixed messages below.
 */
#include "app/auth_http.h"

#include <sstream>

#include "app/request_scheme.h"
#include "app/runtime_refs.h"
#include "auth/text.h"
#include "utils/diag.h"
#include "utils/json.h"
#include "utils/responses.h"
#include "utils/strings.h"
#include "utils/timefmt.h"

namespace morvik::app {
namespace {

constexpr std::string_view kMsgNotLoggedIn = "未登录";
constexpr std::string_view kMsgAuthUnavailable = "认证服务不可用";
constexpr std::string_view kMsgSessionInvalid = "登录已过期或无效";
constexpr std::string_view kMsgAdminOnly = "仅管理员可访问";
constexpr std::string_view kMsgLoginDisabled = "登录功能未启用，请联系管理员配置";
constexpr std::string_view kMsgLogoutDisabled = "登录功能未启用";
constexpr std::string_view kMsgBadBody = "请求体格式错误";
constexpr std::string_view kMsgBadCredentials = "用户名或密码错误";
constexpr std::string_view kMsgLoggedOut = "已退出登录";

struct loginRequest {
  std::string username;
  std::string password;
};

// Decodes the first JSON value of the body the way the clients' JSON is read everywhere:
// members matched to "username"/"password" ignoring letter case, others ignored, null
// leaves a field empty, any other non-string value or a non-object (except null) fails.
std::optional<loginRequest> decodeLoginBody(const std::string& body) {
  utils::ojson doc;
  // An empty or malformed body makes the stream parse throw and is answered as a bad body.
  try {
    std::istringstream in(body);
    in >> doc;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  loginRequest req;
  // A literal null body yields an empty name and password, which still go to Authenticate.
  if (doc.is_null()) return req;
  if (!doc.is_object()) return std::nullopt;
  for (const auto& [key, value] : doc.items()) {
    std::string* field = nullptr;
    if (utils::EqualFold(key, "username")) {
      field = &req.username;
    } else if (utils::EqualFold(key, "password")) {
      field = &req.password;
    } else {
      continue;
    }
    if (value.is_null()) continue;
    if (!value.is_string()) return std::nullopt;
    *field = value.get<std::string>();
  }
  return req;
}

// No roles is encoded as JSON null rather than an empty array.
utils::ojson rolesJSON(const std::vector<std::string>& roles) {
  if (roles.empty()) return nullptr;
  utils::ojson out = utils::ojson::array();
  for (const auto& role : roles) out.push_back(role);
  return out;
}

// floor rounds down even for times before the epoch.
int64_t unixSeconds(auth::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// HttpOnly, SameSite=Strict and path "/" every time; Secure only when the request's effective
// scheme is https.
net::Cookie authCookie(const net::Request& r, std::string value) {
  net::Cookie c;
  c.name = std::string(kAuthCookieName);
  c.value = std::move(value);
  c.path = "/";
  c.httpOnly = true;
  c.sameSite = "Strict";
  c.secure = effectiveScheme(r) == "https";
  return c;
}

}  // namespace

std::string getClientIP(const net::Request& r) {
  const std::string& addr = r.remoteAddr;
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon == 0) return addr;
  return addr.substr(0, colon);
}

std::string extractTokenFromRequest(const net::Request& r) {
  // An empty cookie value falls through to the headers.
  if (auto cookie = r.Cookie(kAuthCookieName); cookie && !cookie->empty()) return *cookie;
  std::string authz = auth::TrimSpace(r.header.Get("Authorization"));
  if (!authz.empty()) {
    // The prefix is matched in any letter case, so "BEARER abc" gives "abc"; a header without it
    // is taken whole as the token.
    if (utils::ToLower(authz.substr(0, 7)) == "bearer ") return auth::TrimSpace(authz.substr(7));
    return authz;
  }
  return auth::TrimSpace(r.header.Get("X-Session-Token"));
}

std::optional<auth::AuthSession> currentSession(const net::Request& r) {
  auto it = r.context.find(std::string(kAuthSessionKey));
  if (it == r.context.end()) return std::nullopt;
  // The pointer form of any_cast returns null for any other stored type, which counts as no
  // session.
  if (const auto* s = std::any_cast<auth::AuthSession>(&it->second)) return *s;
  return std::nullopt;
}

net::Handler authRequired(net::Handler next) {
  return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    std::string token = extractTokenFromRequest(r);
    // A missing token is refused with 401 before the manager is looked at, so no token gives 401
    // even when logins are not configured.
    if (token.empty()) return utils::WriteJSONError(w, 401, kMsgNotLoggedIn);
    auto mgr = getAuthManager();
    if (!mgr) return utils::WriteJSONError(w, 503, kMsgAuthUnavailable);
    auto session = mgr->ValidateToken(token);
    if (!session) return utils::WriteJSONError(w, 401, kMsgSessionInvalid);
    // The next handler sees a copy of the request carrying the session; the caller's
    // request is left as it was.
    net::Request withSession = r;
    // The validated session is moved into the copy; next receives the copy, not r.
    withSession.context[std::string(kAuthSessionKey)] = std::move(*session);
    next(w, withSession);
  };
}

net::Handler adminRequired(net::Handler next) {
  return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    auto session = currentSession(r);
    if (!session) return utils::WriteJSONError(w, 401, kMsgNotLoggedIn);
    for (const auto& role : session->Roles) {
      // Role names match in any letter case, so "Admin" passes; no session gives 401, a session
      // without the role 403.
      if (utils::EqualFold(role, "admin")) return next(w, r);
    }
    utils::WriteJSONError(w, 403, kMsgAdminOnly);
  };
}

void handleLogin(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "POST") return net::HTTPError(w, "Method not allowed", 405);
  auto mgr = getAuthManager();
  if (!mgr) return utils::WriteJSONError(w, 503, kMsgLoginDisabled);
  auto req = decodeLoginBody(r.body);
  if (!req) return utils::WriteJSONError(w, 400, kMsgBadBody);

  // Checks run in the order method, manager, body, credentials.
  auto login = mgr->Authenticate(req->username, req->password);
  // The name is outside input: escape control characters so it stays one log line.
  utils::DiagPrintf("[auth:login] username={} status={} source={}\n",
                    auth::LogSafe(auth::TrimSpace(req->username)), login ? "success" : "fail",
                    getClientIP(r));
  if (!login) {
    // Only invalid credentials give 401; any other failure is a 500 carrying the error's own
    // message.
    if (sys::Is(login.error(), auth::ErrInvalidCredentials)) {
      return utils::WriteJSONError(w, 401, kMsgBadCredentials);
    }
    return utils::WriteJSONError(w, 500, login.error().Message());
  }

  const auth::AuthSession& s = login->session;
  // The same TTL count feeds the cookie's Max-Age and token_ttl_s, while Expires comes from the
  // session's ExpiresAt in whole seconds.
  int64_t ttl = mgr->TokenTTL().count();
  net::Cookie cookie = authCookie(r, login->token);
  cookie.expiresUnix = unixSeconds(s.ExpiresAt);
  cookie.maxAge = static_cast<int>(ttl);
  net::SetCookie(w, cookie);

  // Keys in sorted order, as every map-shaped reply of the API.
  utils::ojson data;
  data["expires_at"] = utils::FormatRFC3339UTC(s.ExpiresAt);
  data["issued_at"] = utils::FormatRFC3339UTC(s.IssuedAt);
  data["roles"] = rolesJSON(s.Roles);
  data["token_ttl_s"] = ttl;
  data["username"] = s.Username;
  utils::WriteJSONSuccess(w, 200, data);
}

void handleLogout(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "POST" && r.method != "DELETE") return net::HTTPError(w, "Method not allowed", 405);
  auto mgr = getAuthManager();
  if (!mgr) return utils::WriteJSONError(w, 503, kMsgLogoutDisabled);
  std::string token = extractTokenFromRequest(r);
  // The token is revoked only when one was sent, but the cookie is cleared and 200 returned either
  // way; the logged name is empty when no session is attached.
  if (!token.empty()) {
    mgr->RevokeToken(token);
    auto session = currentSession(r);
    utils::DiagPrintf("[auth:logout] username={} source={}\n", session ? session->Username : "",
                      getClientIP(r));
  }
  net::Cookie cookie = authCookie(r, "");
  // kCookieDeleteNow as Max-Age asks the client to drop the cookie at once.
  cookie.maxAge = net::kCookieDeleteNow;
  net::SetCookie(w, cookie);
  utils::ojson data;
  data["message"] = kMsgLoggedOut;
  utils::WriteJSONSuccess(w, 200, data);
}

void handleSession(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "GET") return net::HTTPError(w, "Method not allowed", 405);
  auto session = currentSession(r);
  // Works only behind authRequired; unlike the login reply it carries no token_ttl_s.
  if (!session) return utils::WriteJSONError(w, 401, kMsgNotLoggedIn);
  utils::ojson data;
  data["expires_at"] = utils::FormatRFC3339UTC(session->ExpiresAt);
  data["issued_at"] = utils::FormatRFC3339UTC(session->IssuedAt);
  data["roles"] = rolesJSON(session->Roles);
  data["username"] = session->Username;
  utils::WriteJSONSuccess(w, 200, data);
}

}  // namespace morvik::app
