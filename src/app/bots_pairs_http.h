// The pair editing endpoints: add or remove one pair of one bot, and batch add/remove for
// several bots. HTTP side only; the edits themselves are pairs::PairEditor's (per-file lock,
// then the fleet lock). Replies use the JSON envelope.
#pragma once

#include "net/http.h"

namespace morvik::app {

void handleAddPair(net::ResponseWriter& w, net::Request& r);           // POST /api/bots/<alias>/pairs
void handleDeletePair(net::ResponseWriter& w, net::Request& r);        // DELETE /api/bots/<alias>/pairs/<pair>
void handleBatchAddPairs(net::ResponseWriter& w, net::Request& r);     // POST /api/pairs/batch-add
void handleBatchDeletePairs(net::ResponseWriter& w, net::Request& r);  // POST /api/pairs/batch-remove

}  // namespace morvik::app
