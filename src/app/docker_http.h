// The container endpoints: POST …/docker/start and …/docker/restart queue a job and answer
// 202 with the queue position; POST …/docker/stop and GET …/docker/status run at once and
// answer with the container state. The router puts the cross-origin wrapper and the login
// guard in front; these handlers check only their own method. No locks beyond the
// container service's, plus the fleet write lock to clear a restart mark.
#pragma once

#include <map>
#include <string>

#include "net/http.h"
#include "sys/error.h"

namespace morvik::app {

// start/stop/restart/status -> the word used inside error messages ("启动" …).
extern const std::map<std::string, std::string> dockerActionLabels;
// start/stop/restart/status -> the success message ("机器人，停止成功！" …).
extern const std::map<std::string, std::string> dockerActionMessages;

void handleDockerStart(net::ResponseWriter& w, net::Request& r);
void handleDockerStop(net::ResponseWriter& w, net::Request& r);
void handleDockerRestart(net::ResponseWriter& w, net::Request& r);
void handleDockerStatus(net::ResponseWriter& w, net::Request& r);

// Alias and action of "/api/bots/<alias>/docker/<action>[/…]"; the alias is unescaped as
// a path segment, the action is taken as it is.
struct DockerActionPath {
  std::string alias;
  std::string action;
};
sys::Result<DockerActionPath> parseDockerActionPath(const std::string& path);

}  // namespace morvik::app
