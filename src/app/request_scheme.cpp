/*
 * Derives the scheme the client used. TLS wins; for example a header of " HTTPS, http" gives
 * "https"; any other value gives "http".
 */
#include "app/request_scheme.h"

#include "utils/strings.h"

namespace morvik::app {

std::string effectiveScheme(const net::Request& r) {
  if (r.tls) return "https";
  if (r.header.Has("X-Forwarded-Proto")) {
    std::string proto = r.header.Get("X-Forwarded-Proto");
    size_t comma = proto.find(',');
    if (comma != std::string::npos) proto.resize(comma);
    proto = utils::ToLower(utils::TrimSpace(proto));
    if (proto == "http" || proto == "https") return proto;
  }
  return "http";
}

}  // namespace morvik::app
