// The API router: logs each request under /api, matches it against the fixed route table
// and runs the row's chain (cross-origin wrapper, then the login or system guard, then the
// handler). Stateless; safe for concurrent requests.
#pragma once

#include "net/http.h"

namespace morvik::app {

void apiRouter(net::ResponseWriter& w, net::Request& r);

}  // namespace morvik::app
