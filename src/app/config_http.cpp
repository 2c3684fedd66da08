/*
 * Serves reading and updating one bot's trading settings and clearing restart marks, turning
 * request paths and bodies into calls on the settings service and the bot manager. The read
 * handler takes the alias as the segment after /api/bots/ up to the next slash. The update handler
 * takes everything between that prefix and /config. Update replies are built by sendUpdateReply,
 * so its refusals arrive as an update record with the error field set, while read and clear report
 * failures through status codes.
 */
#include "app/config_http.h"

#include <fmt/format.h>

#include <string_view>

#include "app/runtime_refs.h"
#include "botconfig/settings_service.h"
#include "utils/responses.h"

namespace morvik::app {

namespace {

constexpr std::string_view kBotsPrefix = "/api/bots/";
constexpr std::string_view kConfigSuffix = "/config";
constexpr const char* kMsgNoService = "Bot config service not initialized";

// The service's update record is encoded as the whole reply body, so success and error reach the
// client as fields of that record.
void sendUpdateReply(net::ResponseWriter& w, const botconfig::ConfigUpdateResponse& resp) {
  utils::SendJSONResponse(w, botconfig::ConfigUpdateResponseJSON(resp));
}

// Builds a default update record whose only filled field is the error, for refusals that happen
// before the service is reached.
void sendUpdateError(net::ResponseWriter& w, std::string error) {
  botconfig::ConfigUpdateResponse resp;
  resp.error = std::move(error);
  sendUpdateReply(w, resp);
}

}  // namespace

void handleGetBotConfig(net::ResponseWriter& w, net::Request& r) {
  std::string_view path = r.path;
  std::string alias;
  // When the prefix is missing, alias stays empty and is still passed to ReadBotConfig; for
  // example, /api/bots/alpha/config gives "alpha".
  if (path.substr(0, kBotsPrefix.size()) == kBotsPrefix) {
    std::string_view rest = path.substr(kBotsPrefix.size());
    alias = std::string(rest.substr(0, rest.find('/')));
  }
  auto svc = getBotConfigService();
  if (!svc) {
    net::HTTPError(w, kMsgNoService, 500);
    return;
  }
  auto settings = svc->ReadBotConfig(alias);
  if (!settings.ok()) {
    net::HTTPError(w, fmt::format("Failed to read config: {}", settings.error()), 500);
    return;
  }
  utils::ojson reply = utils::ojson::object();  // keys sorted, as a map is encoded
  reply["config"] = botconfig::BotSettingsJSON(*settings);
  reply["success"] = true;
  utils::SendJSONResponse(w, reply);
}

// Every reply is 200 with the update record; clients read "success" from the body.
void handleUpdateBotConfig(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "POST") {
    net::HTTPError(w, "Method not allowed", 405);
    return;
  }
  std::string_view path = r.path;
  // The prefix is 10 characters and the suffix 7, so "/api/bots//config" (17) is refused and
  // "/api/bots/a/config" (18) gives alias "a"; an alias may contain slashes, as in
  // "/api/bots/a/b/config" giving "a/b".
  if (path.size() <= kBotsPrefix.size() + kConfigSuffix.size() ||
      path.substr(0, kBotsPrefix.size()) != kBotsPrefix ||
      path.substr(path.size() - kConfigSuffix.size()) != kConfigSuffix) {
    sendUpdateError(w, "Invalid alias");
    return;
  }
  std::string alias(path.substr(kBotsPrefix.size(), path.size() - kBotsPrefix.size() - kConfigSuffix.size()));
  auto svc = getBotConfigService();
  if (!svc) {
    sendUpdateError(w, kMsgNoService);
    return;
  }
  auto req = botconfig::DecodeConfigUpdateRequest(r.body);
  if (!req.ok()) {
    sendUpdateError(w, fmt::format("Invalid request: {}", req.error()));
    return;
  }
  sendUpdateReply(w, svc->UpdateBotConfig(alias, *req));
}

void handleClearRestartFlags(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "POST") {
    net::HTTPError(w, "Method not allowed", 405);
    return;
  }
  auto aliases = botconfig::DecodeClearRestartFlagsRequest(r.body);
  if (!aliases.ok()) {
    utils::WriteJSONError(w, 400, "Invalid request body");
    return;
  }
  // An empty alias list is refused as a bad request rather than treated as a successful no-op.
  if (aliases->empty()) {
    utils::WriteJSONError(w, 400, "No aliases provided");
    return;
  }
  auto bots = getBotManager();
  if (!bots) {
    utils::WriteJSONError(w, 500, "state manager not initialized");
    return;
  }
  // Without a settings service the clearing still runs, using a default-constructed diag sink.
  utils::DiagSink diag;
  if (auto svc = getBotConfigService()) diag = svc->diag();
  auto resp = botconfig::ClearRestartFlags(bots->manager(), *aliases, diag);
  utils::WriteJSONSuccess(w, 200, botconfig::ClearRestartFlagsResponseJSON(resp));
}

}  // namespace morvik::app
