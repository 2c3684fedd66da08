#include "app/bots.h"

#include <mutex>
#include <shared_mutex>

#include "app/runtime_refs.h"
#include "app/system_http.h"
#include "pairs/pair_rules.h"
#include "utils/diag.h"
#include "utils/responses.h"

namespace morvik::app {

namespace {

// The last encoded bot list, valid while the fleet's write generation is unchanged. Any
// write section on the fleet (a pair edit, a status update, a reload) invalidates it.
struct EncodedBotList {
  uint64_t managerID = 0;
  uint64_t generation = 0;
  std::string body;     // the whole success reply around the JSON array
  std::string aliases;  // "[a b]" for the log line
};

std::mutex gListCacheMu;  // leaf: guards only the pointer swap
std::shared_ptr<const EncodedBotList> gListCache;

std::shared_ptr<const EncodedBotList> encodeBotList(const BotsSnapshot& snap, uint64_t managerID,
                                                    uint64_t generation) {
  auto list = std::make_shared<EncodedBotList>();
  list->managerID = managerID;
  list->generation = generation;
  std::string data;
  data.reserve(snap.bots.size() * 512 + 2);
  data += '[';
  for (const auto& b : snap.bots) {
    models::AppendBotJSON(data, b);
    data += ',';
  }
  if (data.size() > 1) data.pop_back();
  data += ']';
  list->body = utils::SuccessEnvelope(data);
  list->aliases = sys::ListText(snap.aliases);
  return list;
}

}  // namespace

void handleGetBots(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "GET") return net::HTTPError(w, "Method not allowed", 405);
  std::shared_ptr<const EncodedBotList> list;
  if (auto bm = getBotManager()) {
    state::Manager& m = bm->manager();
    {
      std::lock_guard lock(gListCacheMu);
      list = gListCache;
    }
    BotsSnapshot snap;
    uint64_t generation = 0;
    {
      std::shared_lock lock(m.Mutex());
      generation = m.Mutex().Generation();
      if (!list || list->managerID != m.InstanceID() || list->generation != generation) {
        list.reset();
        snap = snapshotBotsLocked(m);
      }
    }
    // Encoding happens from the copies, after the fleet lock is released.
    if (!list) {
      list = encodeBotList(snap, m.InstanceID(), generation);
      std::lock_guard lock(gListCacheMu);
      gListCache = list;
    }
  } else {
    list = encodeBotList({}, 0, 0);
  }
  utils::DiagPrintf("[order:get_bots] response_aliases={}\n", list->aliases);
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(list->body);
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
