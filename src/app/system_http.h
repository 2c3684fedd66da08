// The system endpoints (status, shutdown, reload of the inventory) and their guard: a
// direct local request passes, anything else needs an administrator's login.
#pragma once

#include <string>
#include <vector>

#include "models/bot.h"
#include "net/http.h"
#include "state/manager.h"

namespace morvik::app {

bool isDirectLocalRequest(const net::Request* r);
net::Handler systemRequired(net::Handler next);

void handleSystemStatus(net::ResponseWriter& w, net::Request& r);
void handleSystemShutdown(net::ResponseWriter& w, net::Request& r);
void handleSystemReloadConfig(net::ResponseWriter& w, net::Request& r);

// Copies of the bots in load order (aliases the order missed come after, in map order),
// with their aliases; taken under the fleet read lock.
struct BotsSnapshot {
  std::vector<models::Bot> bots;
  std::vector<std::string> aliases;
};
BotsSnapshot snapshotBots(state::Manager& m);
// The same for a caller that already holds the fleet lock.
BotsSnapshot snapshotBotsLocked(const state::Manager& m);

}  // namespace morvik::app
