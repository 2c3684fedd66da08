/*
 * Exposes start, stop, restart and status of a bot's container over HTTP. Each public handler
 * checks its single method, then handleDockerAction parses the alias and action from the path,
 * refuses a path whose action differs from the handler's, and calls the container service. Start
 * and restart are queued and answered with 202 plus the queue position and throttle. Stop and
 * status run directly and answer with 200 plus the container state, last job result and queue
 * snapshot. Service errors become status codes through mapDockerError, and a restart refused for
 * having no pairs falls back to stopping the bot.
 */
#include "app/docker_http.h"

#include <mutex>
#include <shared_mutex>

#include "app/runtime_refs.h"
#include "docker/container_service.h"
#include "utils/diag.h"
#include "utils/responses.h"

namespace morvik::app {

// Labels used inside the empty-pairs refusal message; an action missing from the table yields an
// empty label.
const std::map<std::string, std::string> dockerActionLabels = {
    {"start", "启动"},
    {"stop", "停止"},
    {"restart", "重启"},
    {"status", "查询状态"},
};

const std::map<std::string, std::string> dockerActionMessages = {
    {"start", "机器人，启动成功！"},
    {"stop", "机器人，停止成功！"},
    {"restart", "机器人，重启成功！"},
    {"status", "状态获取成功"},
};

namespace {

constexpr const char* kMsgFallbackStop = "检测到无交易对，已自动停止机器人";

// Uses find rather than operator[], so the const tables are never modified and unknown keys give
// an empty string.
std::string lookup(const std::map<std::string, std::string>& table, const std::string& key) {
  auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

struct HTTPFailure {
  int status;
  std::string message;
};

// Refusals and failures of the container service as status code and message.
HTTPFailure mapDockerError(const sys::Error& err, const std::string& action, const std::string& alias) {
  // Checked in order, and the first match wins; any unrecognised error becomes 500 with the
  // error's own message.
  if (sys::Is(err, docker::ErrBotNotFound)) return {404, "Bot not found"};
  if (sys::Is(err, docker::ErrEmptyPairs)) {
    return {422, fmt::format("当前机器人无交易对，无法{}", lookup(dockerActionLabels, action))};
  }
  if (sys::Is(err, docker::ErrComposeNotConfigured)) {
    return {400, fmt::format("未为机器人 {} 配置 Docker Compose 文件", alias)};
  }
  if (sys::Is(err, docker::ErrComposeNotFound)) return {400, err.Message()};
  if (sys::Is(err, docker::ErrAliasActive)) return {409, err.Message()};
  return {500, err.Message()};
}

void writeFailure(net::ResponseWriter& w, const sys::Error& err, const std::string& action,
                  const std::string& alias) {
  HTTPFailure f = mapDockerError(err, action, alias);
  utils::WriteJSONError(w, f.status, f.message);
}

utils::ojson queueStateSnapshot(docker::ContainerService* svc, const std::string& alias) {
  // With no service the snapshot is JSON null.
  if (svc == nullptr) return nullptr;
  docker::QueueState s = svc->QueueStatus(alias);
  utils::ojson j = utils::ojson::object();
  j["state"] = s.state;
  j["position"] = s.position;
  j["job_id"] = s.jobID;
  j["throttle_seconds"] = svc->ThrottleSeconds();
  return j;
}

// The flag is flipped under the manager's exclusive lock; this does nothing when there is no
// manager or the bot is unknown.
void clearNeedsRestartFlag(const std::string& alias) {
  auto bm = getBotManager();
  if (!bm) return;
  state::Manager& m = bm->manager();
  std::unique_lock lk(m.Mutex());
  if (auto bot = m.FindBot(alias)) bot->NeedsRestart = false;
}

void handleDockerAction(net::ResponseWriter& w, net::Request& r, const std::string& handlerAction) {
  auto svc = getDockerService();
  if (!svc) {
    utils::WriteJSONError(w, 500, "docker service not initialized");
    return;
  }
  auto parsed = parseDockerActionPath(r.path);
  if (!parsed.ok()) {
    utils::WriteJSONError(w, 400, parsed.error().Message());
    return;
  }
  const std::string alias = parsed->alias;
  // For example, a POST to /api/bots/a/docker/stop that reaches the start handler is answered with
  // 404.
  if (parsed->action != handlerAction) {
    utils::WriteJSONError(w, 404, "unsupported docker action");
    return;
  }
  const std::string& action = handlerAction;

  if (action == "start" || action == "restart") {
    auto queued = action == "start" ? svc->QueueStart(alias) : svc->QueueRestart(alias);
    if (queued.err.IsNil()) {
      int64_t throttle = svc->ThrottleSeconds();
      utils::ojson data = utils::ojson::object();
      data["alias"] = alias;
      data["action"] = action;
      data["status"] = "queued";
      // The container state is unknown at enqueue time, because the job has not run yet.
      data["docker_status"] = docker::kStateUnknown;
      data["queue_position"] = queued.position;
      data["queue_state"] = "queued";
      data["job_id"] = queued.jobID;
      data["throttle_seconds"] = throttle;
      data["message"] =
          fmt::format("已加入队列（位置 {}），将按顺序执行，启动间隔 {} 秒", queued.position, throttle);
      utils::WriteJSONSuccess(w, 202, data);
      return;
    }
    // Only restart falls back to stopping; a start refused for having no pairs gets the 422 from
    // mapDockerError.
    if (action == "restart" && sys::Is(queued.err, docker::ErrEmptyPairs)) {
      // Nothing left to trade: a restart would only bring the bot back idle, so stop it.
      auto stopped = svc->Action(alias, "stop");
      if (stopped.err) {
        writeFailure(w, stopped.err, action, alias);
        return;
      }
      // The stop takes the place of the pending restart, so the bot's NeedsRestart mark is
      // cleared.
      clearNeedsRestartFlag(alias);
      utils::ojson data = utils::ojson::object();
      data["alias"] = alias;
      data["action"] = "restart_fallback_stop";
      data["docker_status"] = stopped.state;
      data["message"] = kMsgFallbackStop;
      utils::WriteJSONSuccess(w, 200, data);
      return;
    }
    writeFailure(w, queued.err, action, alias);
    return;
  }

  // Stop and status are performed synchronously instead of being queued.
  auto out = svc->Action(alias, action);
  if (out.err) {
    utils::DiagPrintf("[docker:{}] alias={} error={}\n", action, alias, out.err);
    writeFailure(w, out.err, action, alias);
    return;
  }
  utils::DiagPrintf("[docker:{}] alias={} status={}\n", action, alias, out.state);
  utils::ojson data = utils::ojson::object();
  data["alias"] = alias;
  data["action"] = action;
  data["docker_status"] = out.state;
  data["message"] = lookup(dockerActionMessages, action);
  auto last = svc->LastResult(alias);
  // last_action is null when the service holds no recorded result for this alias.
  data["last_action"] = last ? docker::JobResultJSON(*last) : utils::ojson(nullptr);
  data["queue_state"] = queueStateSnapshot(svc.get(), alias);
  utils::WriteJSONSuccess(w, 200, data);
}

// Each endpoint accepts one method; anything else is refused before any work.
void withMethod(net::ResponseWriter& w, net::Request& r, const char* method, const char* action) {
  if (r.method != method) {
    net::HTTPError(w, "Method not allowed", 405);
    return;
  }
  handleDockerAction(w, r, action);
}

}  // namespace

// Examples: "/api/bots/my%20bot/docker/start" gives alias "my bot" and action "start";
// "/api/bots/a//docker//restart/" gives alias "a" and action "restart".
sys::Result<DockerActionPath> parseDockerActionPath(const std::string& path) {
  static const std::string kPrefix = "/api/bots/";
  if (path.rfind(kPrefix, 0) != 0) return sys::Error::New("invalid docker path");
  std::string rest = path.substr(kPrefix.size());
  size_t at = rest.find("/docker/");
  if (at == std::string::npos) return sys::Error::New("missing /docker segment");
  std::string aliasPart = rest.substr(0, at);
  std::string remainder = rest.substr(at + std::string("/docker/").size());

  // Only one trailing slash is removed from the alias part before decoding.
  if (!aliasPart.empty() && aliasPart.back() == '/') aliasPart.pop_back();
  if (aliasPart.empty()) return sys::Error::New("missing alias segment");
  auto alias = net::PathUnescape(aliasPart);
  // The alias is percent-decoded; a decoding failure or an empty result is refused.
  if (!alias || alias->empty()) return sys::Error::New("invalid alias encoding");

  // Leading and trailing slashes are trimmed and the first segment is taken, so any segments after
  // the action are ignored.
  size_t b = remainder.find_first_not_of('/');
  if (b == std::string::npos) return sys::Error::New("missing docker action");
  size_t e = remainder.find_last_not_of('/');
  remainder = remainder.substr(b, e - b + 1);
  return DockerActionPath{*alias, remainder.substr(0, remainder.find('/'))};
}

void handleDockerStart(net::ResponseWriter& w, net::Request& r) { withMethod(w, r, "POST", "start"); }
void handleDockerStop(net::ResponseWriter& w, net::Request& r) { withMethod(w, r, "POST", "stop"); }
void handleDockerRestart(net::ResponseWriter& w, net::Request& r) { withMethod(w, r, "POST", "restart"); }
void handleDockerStatus(net::ResponseWriter& w, net::Request& r) { withMethod(w, r, "GET", "status"); }

}  // namespace morvik::app
