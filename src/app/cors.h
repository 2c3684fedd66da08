// The cross-origin policy of the API: the allowed-origin set (from users.yaml, else
// MORVIK_ALLOWED_ORIGINS, else two localhost defaults), the same-origin test and the wrapper
// that every API route starts with. The set is guarded by its own reader/writer mutex, a leaf.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "models/config.h"
#include "net/http.h"

namespace morvik::app {

std::string normalizeOrigin(std::string_view origin);
std::set<std::string> loadCorsAllowedOrigins(const models::UsersConfig* cfg);
void refreshCorsAllowedOrigins(const models::UsersConfig* cfg);
bool isSameOrigin(std::string_view origin, const net::Request& r);
bool isOriginAllowed(std::string_view origin, const net::Request& r);
net::Handler corsMiddleware(net::Handler next);

}  // namespace morvik::app
