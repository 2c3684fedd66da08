// Reads an inventory file (bots-*.yaml) into BotsConfig. The usual shape is read straight
// from the parser's event stream, which is several times cheaper than building the node
// tree; anything else (login section, anchors, explicit tags, duplicate keys, a value of
// the wrong type, a syntax error) goes to the full reader in models, so the outcome and
// every error message are exactly that reader's. Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>

#include "models/config.h"
#include "sys/error.h"

namespace morvik::config {

// Same result as models::ParseBotsConfigYAML, faster for ordinary files.
sys::Result<models::BotsConfig> ReadInventory(const std::string& text);

// The event-stream reader alone: nothing when the text needs the full reader.
std::optional<models::BotsConfig> readInventoryEvents(const std::string& text);

}  // namespace morvik::config
