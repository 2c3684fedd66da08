/*
 * Turns a Bot record into its JSON object in two ways. BotJSON builds a tree, and AppendBotJSON
 * writes the same keys straight into a string. Both must list the keys in the same order and leave
 * out the same empty optional keys: composePath, monitor_url and a zero port. A change to one
 * therefore needs the same change to the other.
 */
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
  // Makes sure pairs is [] rather than null, which matches the writer below because it always
  // emits brackets.
  if (j["pairs"].is_null()) j["pairs"] = utils::ojson::array();
  return j;
}

void AppendBotJSON(std::string& out, const Bot& b) {
  // Keys are fixed literals, so they are written without escaping; only values go through
  // AppendJSONString.
  auto key = [&](const char* k) {
    out += '"';
    out += k;
    out += "\":";
  };
  auto str = [&](const char* k, const std::string& v) {
    key(k);
    utils::AppendJSONString(out, v);
    out += ',';
  };
  auto boolean = [&](const char* k, bool v) {
    key(k);
    out += v ? "true," : "false,";
  };
  out += '{';
  str("path", b.Path);
  str("alias", b.Alias);
  str("group", b.Group);
  if (!b.ComposePath.empty()) str("composePath", b.ComposePath);
  key("pairs");
  out += '[';
  for (size_t i = 0; i < b.Pairs.size(); ++i) {
    if (i) out += ',';
    utils::AppendJSONString(out, b.Pairs[i]);
  }
  out += "],";
  key("pair_count");
  out += std::to_string(b.PairCount);
  out += ',';
  str("docker_status", b.DockerStatus);
  boolean("has_docker", b.HasDocker);
  if (!b.MonitorURL.empty()) str("monitor_url", b.MonitorURL);
  str("monitor_status", b.MonitorStatus);
  boolean("has_monitor", b.HasMonitor);
  boolean("needs_restart", b.NeedsRestart);
  if (b.Port != 0) {
    key("port");
    out += std::to_string(b.Port);
    out += ',';
  }
  // Every field writer leaves a trailing comma, and path is always written, so the last character
  // here is always a comma. Replacing it closes the object, for example ..."needs_restart":false,
  // becomes ...false}.
  out.back() = '}';
}

}  // namespace morvik::models
