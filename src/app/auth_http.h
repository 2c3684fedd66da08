// The HTTP face of the session manager: login, logout and session endpoints, the token
// carriers of a request, and the two guards the router puts in front of handlers. Every
// piece reads the process-wide session manager (absent when logins are not configured, and
// then every piece refuses). No locks here; the manager guards its own state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_manager.h"
#include "net/http.h"

namespace morvik::app {

// Request context key under which authRequired leaves the caller's session.
inline constexpr std::string_view kAuthSessionKey = "bot-manager-auth-session";
inline constexpr std::string_view kAuthCookieName = "auth_token";

// The remote address without its port ("[::1]:51000" -> "[::1]").
std::string getClientIP(const net::Request& r);

// The "auth_token" cookie, else the Authorization header (with or without "Bearer "),
// else X-Session-Token; "" when none.
std::string extractTokenFromRequest(const net::Request& r);

// The session authRequired attached, if any.
std::optional<auth::AuthSession> currentSession(const net::Request& r);

// Lets only requests with a valid session through (401 "未登录", 503 "认证服务不可用",
// 401 "登录已过期或无效"), handing next the session in the request's context.
net::Handler authRequired(net::Handler next);

// Behind authRequired: lets only sessions with the role admin (any letter case) through.
net::Handler adminRequired(net::Handler next);

void handleLogin(net::ResponseWriter& w, net::Request& r);    // POST /api/login
void handleLogout(net::ResponseWriter& w, net::Request& r);   // POST|DELETE /api/logout
void handleSession(net::ResponseWriter& w, net::Request& r);  // GET /api/session

}  // namespace morvik::app
