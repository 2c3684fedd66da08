// The trading-settings endpoints (read and update stake_amount, max_open_trades, dry_run of
// one bot) and the clearing of restart marks. HTTP side only; the editing is
// botconfig::SettingsService's. Read and update replies carry their own "success" and are
// sent without the envelope; clearing uses the envelope.
#pragma once

#include "net/http.h"

namespace morvik::app {

void handleGetBotConfig(net::ResponseWriter& w, net::Request& r);       // GET /api/bots/<alias>/config
void handleUpdateBotConfig(net::ResponseWriter& w, net::Request& r);    // POST /api/bots/<alias>/config
void handleClearRestartFlags(net::ResponseWriter& w, net::Request& r);  // POST /api/bots/clear-restart-flags

}  // namespace morvik::app
