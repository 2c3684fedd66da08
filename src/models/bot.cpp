#include "models/bot.h"

namespace morvik::models {

utils::ojson BotJSON(const Bot& b) {
  utils::ojson j = utils::ojson::object();
  j["path"] = b.Path;
  j["alias"] = b.Alias;
  j["group"] = b.Group;
  if (!b.ComposePath.empty()) j["composePath"] = b.ComposePath;
  j["pairs"] = b.Pairs;  // always an array, [] when empty
  j["pair_count"] = b.PairCount;
  j["docker_status"] = b.DockerStatus;
  j["has_docker"] = b.HasDocker;
  if (!b.MonitorURL.empty()) j["monitor_url"] = b.MonitorURL;
  j["monitor_status"] = b.MonitorStatus;
  j["has_monitor"] = b.HasMonitor;
  j["needs_restart"] = b.NeedsRestart;
  if (b.Port != 0) j["port"] = b.Port;
  if (j["pairs"].is_null()) j["pairs"] = utils::ojson::array();
  return j;
}

}  // namespace morvik::models
