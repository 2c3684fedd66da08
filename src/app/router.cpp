/*
 * Routes /api requests in three stages. An exact path match against the fixed table picks a method
 * chain or the row's fallback, and paths under /api/bots/ go to routePerBot by their second and
 * third segments. Anything else gets a preflight answer for OPTIONS or a plain 404. C, CL and CS
 * build chains with the cross-origin wrapper outermost, adding the login or system guard. Each row
 * decides whether an unlisted method gets a wrapped or bare 404/405.
 */
#include "app/router.h"

#include "app/auth_http.h"
#include "app/bots.h"
#include "app/bots_pairs_http.h"
#include "app/config_http.h"
#include "app/cors.h"
#include "app/docker_http.h"
#include "app/system_http.h"
#include "utils/diag.h"
#include "utils/responses.h"
#include "utils/strings.h"

namespace morvik::app {
namespace {

using net::Handler;
using net::Request;
using net::ResponseWriter;

void notFound(ResponseWriter& w, Request&) { net::HTTPError(w, "Not found", 404); }
void methodNotAllowed(ResponseWriter& w, Request&) { net::HTTPError(w, "Method not allowed", 405); }

// Routes whose feature is not part of this build yet answer behind their guard with 501.
void notImplemented(ResponseWriter& w, Request&) {
  utils::WriteJSONError(w, 501, "not implemented");
}

// The cross-origin wrapper alone: it answers OPTIONS itself (or 403s a foreign origin).
void preflight(ResponseWriter& w, Request& r) { corsMiddleware(notFound)(w, r); }

// The cross-origin wrapper is outermost in each chain, so it sees the request before any guard or
// handler.
Handler C(Handler h) { return corsMiddleware(std::move(h)); }
Handler CL(Handler h) { return corsMiddleware(authRequired(std::move(h))); }
Handler CS(Handler h) { return corsMiddleware(systemRequired(std::move(h))); }

// One fixed row: the handler chains for its methods, and what other methods get.
struct FixedRoute {
  const char* path;
  std::vector<std::pair<const char*, Handler>> methods;
  Handler otherwise;  // called for any method not listed (OPTIONS included unless listed)
};

// Other methods: OPTIONS preflight, else the given plain reply (with or without the wrapper).
Handler elsePlain404() {
  return [](ResponseWriter& w, Request& r) {
    // No row lists OPTIONS, so every row's OPTIONS goes to the preflight answer.
    if (r.method == "OPTIONS") return preflight(w, r);
    notFound(w, r);
  };
}
// The 405 runs inside the cross-origin wrapper, unlike elsePlain405, which answers without it.
Handler elseCors405() {
  return [](ResponseWriter& w, Request& r) {
    if (r.method == "OPTIONS") return preflight(w, r);
    C(methodNotAllowed)(w, r);
  };
}
Handler elsePlain405() {
  return [](ResponseWriter& w, Request& r) {
    if (r.method == "OPTIONS") return preflight(w, r);
    methodNotAllowed(w, r);
  };
}

// Built once on first call and shared by all requests. The "/api/bots" row matches only that exact
// path; "/api/bots/..." falls through to routePerBot.
const std::vector<FixedRoute>& fixedRoutes() {
  static const std::vector<FixedRoute> routes = {
      {"/api/login", {{"POST", C(handleLogin)}}, elsePlain404()},
      {"/api/logout", {{"POST", CL(handleLogout)}, {"DELETE", CL(handleLogout)}}, elsePlain404()},
      {"/api/session", {{"GET", CL(handleSession)}}, elsePlain404()},
      {"/api/system/status", {{"GET", CS(handleSystemStatus)}}, elsePlain404()},
      {"/api/system/shutdown", {{"POST", CS(handleSystemShutdown)}}, elsePlain404()},
      {"/api/system/reload-config", {{"POST", CS(handleSystemReloadConfig)}}, elsePlain404()},
      {"/api/pairs/batch-add", {{"POST", CL(handleBatchAddPairs)}}, elseCors405()},
      {"/api/pairs/batch-remove", {{"POST", CL(handleBatchDeletePairs)}}, elseCors405()},
      {"/api/bots/clear-restart-flags", {{"POST", CL(handleClearRestartFlags)}}, elseCors405()},
      {"/api/deployment/users", {{"GET", CL(notImplemented)}}, elsePlain405()},
      {"/api/deployment/templates", {{"GET", CL(notImplemented)}}, elsePlain405()},
      {"/api/deployment/create", {{"POST", CL(notImplemented)}}, elsePlain405()},
      {"/api/deployment/delete", {{"POST", CL(notImplemented)}}, elsePlain405()},
      {"/api/deployment/preview", {{"POST", CL(notImplemented)}}, elsePlain405()},
      {"/api/bots", {{"GET", CL(handleGetBots)}}, elsePlain404()},
  };
  return routes;
}

// Rows for "/api/bots/<alias>[/...]"; rest is the part after "/api/bots/".
void routePerBot(ResponseWriter& w, Request& r, std::string_view rest) {
  // Each chain is built once and reused for every later request.
  static const Handler details = CL(handleGetBotDetails);
  static const Handler monitor = CL(notImplemented);
  static const Handler addPair = CL(handleAddPair);
  static const Handler deletePair = CL(handleDeletePair);
  static const Handler getConfig = CL(handleGetBotConfig);
  static const Handler updateConfig = CL(handleUpdateBotConfig);
  static const Handler dockerStart = CL(handleDockerStart);
  static const Handler dockerStop = CL(handleDockerStop);
  static const Handler dockerRestart = CL(handleDockerRestart);
  static const Handler dockerStatus = CL(handleDockerStatus);
  static const Handler corsNotFound = C(notFound);

  // For example, "alpha/docker/start" gives segments alpha, docker, start; only the second and
  // third choose the route here.
  std::vector<std::string> segs = utils::Split(rest, '/');
  if (segs.size() == 1) {
    return r.method == "GET" ? details(w, r) : corsNotFound(w, r);
  }
  const std::string& kind = segs[1];
  if (kind == "monitor") {
    // A non-GET monitor request gets a preflight answer for OPTIONS, else a wrapped 405.
    return r.method == "GET" ? monitor(w, r) : elseCors405()(w, r);
  }
  if (kind == "pairs") {
    if (r.method == "POST") return addPair(w, r);
    if (r.method == "DELETE") return deletePair(w, r);
    return corsNotFound(w, r);
  }
  if (kind == "config") {
    if (r.method == "GET") return getConfig(w, r);
    if (r.method == "POST") return updateConfig(w, r);
    return elsePlain405()(w, r);
  }
  // The method is not checked here; each docker handler checks its own. A path like "alpha/docker"
  // with no action ends in the 404.
  if (kind == "docker" && segs.size() >= 3) {
    const std::string& action = segs[2];
    if (action == "start") return dockerStart(w, r);
    if (action == "stop") return dockerStop(w, r);
    if (action == "restart") return dockerRestart(w, r);
    if (action == "status") return dockerStatus(w, r);
  }
  corsNotFound(w, r);
}

// The remote address without its port ("[::1]:5" -> "[::1]", as the log has always shown it).
std::string remoteForLog(const std::string& addr) {
  // Cuts at the last colon so IPv6 brackets survive. An address with no colon, or with one only at
  // position 0, is returned unchanged.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon == 0) return addr;
  return addr.substr(0, colon);
}

}  // namespace

void apiRouter(ResponseWriter& w, Request& r) {
  // Every /api request is logged before any matching.
  utils::DiagPrintf("[router] method={} host={} remote={} path={}\n", r.method, r.header.Get("Host"),
                    remoteForLog(r.remoteAddr), r.path);
  // Linear scan; the first row whose path matches exactly decides, whatever the method.
  for (const auto& route : fixedRoutes()) {
    if (r.path != route.path) continue;
    for (const auto& [method, handler] : route.methods) {
      if (r.method == method) return handler(w, r);
    }
    return route.otherwise(w, r);
  }
  constexpr std::string_view kBots = "/api/bots/";
  if (utils::HasPrefix(r.path, kBots)) return routePerBot(w, r, std::string_view(r.path).substr(kBots.size()));
  // Unknown /api paths still answer OPTIONS through the cross-origin wrapper, and any other method
  // gets a bare 404.
  if (r.method == "OPTIONS") return preflight(w, r);
  notFound(w, r);
}

}  // namespace morvik::app
