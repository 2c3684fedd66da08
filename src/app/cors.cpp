/*
 * Decides which cross-origin requests the API answers. corsMiddleware reads the Origin header and
 * lets the request through when the origin matches the request's own scheme and host, or is in the
 * allowed set. It answers preflight OPTIONS requests itself. The allowed set is loaded lazily on
 * first use; refreshCorsAllowedOrigins swaps in a new set under the writer lock, while lookups
 * take the reader lock.
 */
#include "app/cors.h"

#include <mutex>
#include <shared_mutex>

#include "app/request_scheme.h"
#include "utils/responses.h"
#include "utils/strings.h"

namespace morvik::app {
namespace {

std::shared_mutex& corsAllowedOriginsMu() {
  static std::shared_mutex mu;
  return mu;
}

std::set<std::string>& corsAllowedOrigins() {
  // The first load passes no users config, so only the environment variable or the defaults apply
  // until a refresh supplies one.
  static std::set<std::string> origins = loadCorsAllowedOrigins(nullptr);
  return origins;
}

// scheme://host[:port] of an origin; false when it doesn't parse or a part is empty.
bool splitOrigin(std::string_view origin, std::string& scheme, std::string& host) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  scheme = std::string(origin.substr(0, sep));
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = origin.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  host = std::string(rest.substr(0, end));
  if (size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  return !host.empty();
}

}  // namespace

std::string normalizeOrigin(std::string_view origin) {
  std::string s = utils::TrimSpace(origin);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::set<std::string> loadCorsAllowedOrigins(const models::UsersConfig* cfg) {
  std::set<std::string> out;
  if (cfg) {
    for (const auto& o : cfg->Settings.AllowedOrigins) {
      if (auto n = normalizeOrigin(o); !n.empty()) out.insert(n);
    }
  }
  // Config entries take precedence; the environment list is read only when the config yields none,
  // and the localhost defaults apply only when both are empty.
  if (out.empty()) {
    const char* env = std::getenv("MORVIK_ALLOWED_ORIGINS");
    std::string v = env ? utils::TrimSpace(env) : "";
    if (!v.empty()) {
      for (const auto& part : utils::Split(v, ',')) {
        if (auto n = normalizeOrigin(part); !n.empty()) out.insert(n);
      }
    }
  }
  if (out.empty()) out = {"http://localhost:7888", "http://127.0.0.1:7888"};
  return out;
}

void refreshCorsAllowedOrigins(const models::UsersConfig* cfg) {
  auto fresh = loadCorsAllowedOrigins(cfg);  // built before the write lock is taken
  std::unique_lock lock(corsAllowedOriginsMu());
  corsAllowedOrigins().swap(fresh);
}

bool isSameOrigin(std::string_view origin, const net::Request& r) {
  std::string scheme, host;
  if (!splitOrigin(origin, scheme, host)) return false;
  std::string reqHost = r.header.Get("Host");
  if (reqHost.empty()) reqHost = r.host;
  if (reqHost.empty()) return false;
  return utils::EqualFold(scheme, effectiveScheme(r)) && utils::EqualFold(host, reqHost);
}

bool isOriginAllowed(std::string_view origin, const net::Request& r) {
  if (origin.empty()) return false;
  if (isSameOrigin(origin, r)) return true;
  std::shared_lock lock(corsAllowedOriginsMu());
  // This is an exact string lookup on the origin as received, which has already been trimmed by
  // the middleware but not passed through normalizeOrigin.
  return corsAllowedOrigins().count(std::string(origin)) > 0;
}

net::Handler corsMiddleware(net::Handler next) {
  return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    std::string origin = utils::TrimSpace(r.header.Get("Origin"));
    // A request without an Origin header passes with no Allow-Origin header, but still gets the
    // method and header allow lists.
    if (!origin.empty()) {
      if (!isOriginAllowed(origin, r)) {
        utils::WriteJSONError(w, 403, "跨域来源被拒绝");
        return;
      }
      w.header().Set("Access-Control-Allow-Origin", origin);
      w.header().Set("Access-Control-Allow-Credentials", "true");
      w.header().Add("Vary", "Origin");
    }
    w.header().Set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
    w.header().Set("Access-Control-Allow-Headers", "Content-Type, Authorization, X-Session-Token");
    // A preflight ends here with status 200 after the origin check and never reaches next.
    if (r.method == "OPTIONS") {
      w.WriteHeader(200);
      return;
    }
    next(w, r);
  };
}

}  // namespace morvik::app
