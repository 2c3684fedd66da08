// The web clients' handler for everything outside /api.
#pragma once

#include <string>

#include "net/http.h"
#include "sys/error.h"

namespace morvik::app {

struct FrontendHandler {
  net::Handler handler;
  std::string source;  // where the files come from, for the status reply and the log
};

sys::Result<FrontendHandler> getFrontendHandler();

}  // namespace morvik::app
