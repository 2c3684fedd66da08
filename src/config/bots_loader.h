// The bot inventory loader: finds every bots-*.yaml (writing the starter files on a first
// run), rebuilds the fleet in the state from all of them and reads each bot's pair
// whitelist from its config.json. Takes the fleet write lock through BotsState: once to
// reset, then once per inventory file while that file's bots are registered.
// Only one load may run at a time; callers serialise overlapping reloads.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/bots_state.h"
#include "models/config.h"
#include "sys/error.h"
#include "utils/diag.h"

namespace morvik::config {

// Rebuilds the fleet and returns the merged inventory (first login section found wins).
// Unreadable inventory files and config.json files are logged and skipped, never fatal.
sys::Result<models::BotsConfig> LoadBotsConfig(BotsState* state, const utils::DiagSink& diag);

// The pair whitelist of a config.json: exchange.pair_whitelist when the exchange object
// holds that key, else the top-level pair_whitelist; only the text elements, in order.
sys::Result<std::vector<std::string>> loadPairsFromJSON(const std::string& path);

// The same whitelist rule over JSON text already in memory (the whole text is validated).
sys::Result<std::vector<std::string>> pairsFromJSONText(const std::string& text);

// The same rule over a decoded document.
std::vector<std::string> extractPairWhitelist(const nlohmann::json& object);

}  // namespace morvik::config
