#include "app/bots.h"

#include <shared_mutex>

#include "app/runtime_refs.h"
#include "app/system_http.h"
#include "pairs/pair_rules.h"
#include "utils/diag.h"
#include "utils/responses.h"

namespace morvik::app {

void handleGetBots(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "GET") return net::HTTPError(w, "Method not allowed", 405);
  auto bm = getBotManager();
  BotsSnapshot snap;
  if (bm) snap = snapshotBots(bm->manager());
  // Encoding happens from the copies, after the fleet lock is released.
  utils::DiagPrintf("[order:get_bots] response_aliases={}\n", sys::ListText(snap.aliases));
  std::string list = "[";
  for (const auto& b : snap.bots) {
    models::AppendBotJSON(list, b);
    list += ',';
  }
  if (list.size() > 1) list.pop_back();
  list += ']';
  utils::WriteJSONSuccessRaw(w, 200, list);
}

void handleGetBotDetails(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "GET") return net::HTTPError(w, "Method not allowed", 405);
  auto alias = pairs::ParseAliasOnly(r.path);  // the decoded path; the parser unescapes once more
  if (!alias.ok()) return utils::WriteJSONError(w, 400, alias.error().Message());
  std::optional<models::Bot> copy;
  if (auto bm = getBotManager()) {
    std::shared_lock lock(bm->manager().Mutex());
    if (auto bot = bm->manager().FindBot(*alias)) copy = *bot;
  }
  if (!copy) return utils::WriteJSONError(w, 404, "Bot not found");
  utils::WriteJSONSuccess(w, 200, models::BotJSON(*copy));
}

}  // namespace morvik::app
