// The bot listing endpoints: every bot in load order, and one bot by alias.
#pragma once

#include "net/http.h"

namespace morvik::app {

void handleGetBots(net::ResponseWriter& w, net::Request& r);
void handleGetBotDetails(net::ResponseWriter& w, net::Request& r);

}  // namespace morvik::app
