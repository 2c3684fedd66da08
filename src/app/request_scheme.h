// The scheme a request was made with as the client saw it: the connection's own TLS, or the
// first value a front proxy put in X-Forwarded-Proto. Used by the same-origin test of the
// cross-origin wrapper and by the login cookie's Secure attribute. Pure; thread-safe.
#pragma once

#include <string>

#include "net/http.h"

namespace morvik::app {

// "https" over TLS; else X-Forwarded-Proto's part before the first ",", trimmed and
// lower-cased, when that is "http" or "https"; else "http".
std::string effectiveScheme(const net::Request& r);

}  // namespace morvik::app
