/*
 * Answers the system endpoints and guards them: systemRequired lets a loopback request that no
 * proxy relayed reach the handler directly and sends any other request through the login and
 * administrator checks. Status merges the active controller's status with the bot count and the
 * published address and version. Shutdown stops the controller on a detached thread. Reload reruns
 * the bots loader and replies with a snapshot that lists bots in load order and then any the order
 * missed.
 */
#include "app/system_http.h"

#include <shared_mutex>
#include <thread>
#include <unordered_set>

#include "app/auth_http.h"
#include "app/controller.h"
#include "app/runtime.h"
#include "app/runtime_refs.h"
#include "utils/diag.h"
#include "utils/responses.h"
#include "utils/strings.h"
#include "utils/timefmt.h"

namespace morvik::app {

bool isDirectLocalRequest(const net::Request* r) {
  if (r == nullptr) return false;
  // Any non-blank forwarding header means a proxy relayed the request, so it is refused even when
  // the socket peer is loopback.
  for (const char* h : {"X-Forwarded-For", "X-Real-IP", "Forwarded"}) {
    for (const auto& v : r->header.Values(h)) {
      if (!utils::TrimSpace(v).empty()) return false;  // relayed by a proxy: never local
    }
  }
  std::string host = r->remoteAddr;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    host = close == std::string::npos ? host : host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  return host == "::1" || host == "127.0.0.1" || host == "localhost";
}

net::Handler systemRequired(net::Handler next) {
  // Built once when the route is wrapped, not on each request.
  net::Handler guarded = authRequired(adminRequired(next));
  return [next = std::move(next), guarded = std::move(guarded)](net::ResponseWriter& w, net::Request& r) {
    if (isDirectLocalRequest(&r)) return next(w, r);
    guarded(w, r);
  };
}

BotsSnapshot snapshotBots(state::Manager& m) {
  std::shared_lock lock(m.Mutex());
  return snapshotBotsLocked(m);
}

BotsSnapshot snapshotBotsLocked(const state::Manager& m) {
  BotsSnapshot snap;
  // Holds the aliases already emitted, so the second pass adds only bots that the order missed.
  std::unordered_set<std::string> met;
  for (const auto& alias : m.OrderedAliases()) {
    auto bot = m.FindBot(alias);
    if (!bot) continue;
    snap.bots.push_back(*bot);
    snap.aliases.push_back(bot->Alias);
    met.insert(alias);
  }
  if (met.size() < m.BotsMap().size()) {
    for (const auto& [alias, bot] : m.BotsMap()) {
      if (met.count(alias)) continue;
      snap.bots.push_back(*bot);
      snap.aliases.push_back(bot->Alias);
    }
  }
  return snap;
}

void handleSystemStatus(net::ResponseWriter& w, net::Request&) {
  ServiceStatus st;
  st.Address = getAPIListenAddr();
  st.StaticSource = "unavailable";
  // With an active controller, its status replaces every default set above, the address included.
  if (auto c = getActiveController()) st = c->Status();

  std::string startTime;
  int64_t uptime = 0;
  // A zero start time means the service has not started: start_time stays empty and uptime stays
  // 0. A clock set backwards also yields 0.
  if (st.StartTime.time_since_epoch().count() != 0) {
    startTime = utils::FormatRFC3339Local(st.StartTime);
    uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - st.StartTime)
                 .count();
    if (uptime < 0) uptime = 0;
  }
  int64_t botCount = 0;
  if (auto bm = getBotManager()) {
    std::shared_lock lock(bm->manager().Mutex());
    botCount = static_cast<int64_t>(bm->manager().BotsMap().size());
  }
  utils::ojson data = utils::ojson::object();  // keys in alphabetical order
  data["address"] = st.Address;
  data["bot_count"] = botCount;
  data["managed_externally"] = st.ManagedExternally;
  data["running"] = st.Running;
  data["start_time"] = startTime;
  data["static_source"] = st.StaticSource;
  data["uptime_seconds"] = uptime;
  data["version"] = getAppVersion();
  utils::WriteJSONSuccess(w, 200, data);
}

void handleSystemShutdown(net::ResponseWriter& w, net::Request&) {
  auto c = getActiveController();
  if (!c) {
    utils::WriteJSONSuccess(w, 200, utils::ojson{{"message", "服务未在运行"}});
    return;
  }
  // The stop waits for requests in flight (this one included), so it runs on its own task.
  std::thread([c] {
    if (auto st = c->Stop(); !st.ok()) utils::DiagPrintf("[diag:server] action=shutdown error={}\n", st.error());
  }).detach();
  utils::WriteJSONSuccess(w, 200, utils::ojson{{"message", "正在关闭服务"}});
}

void handleSystemReloadConfig(net::ResponseWriter& w, net::Request&) {
  auto loaded = loadBotsConfig();
  if (!loaded.ok()) {
    utils::DiagPrintf("[diag:reload-config] status=failed err={}\n", loaded.error());
    utils::WriteJSONError(w, 500, loaded.error().Message());
    return;
  }
  // Taken after the loader returns, so the reply lists the freshly loaded bots in load order.
  BotsSnapshot snap = snapshotBots(getBotManager()->manager());
  utils::DiagPrintf("[diag:reload-config] status=ok bots={} order={}\n", snap.bots.size(),
                    sys::ListText(snap.aliases));
  utils::ojson list = utils::ojson::array();
  for (const auto& b : snap.bots) list.push_back(models::BotJSON(b));
  utils::WriteJSONSuccess(w, 200, list);
}

}  // namespace morvik::app
