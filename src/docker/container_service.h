// The container service: the one entry point for acting on a bot's containers. It refuses
// actions that make no sense, keeps the compose file's image lines in step with the
// configured image, runs every compose command of one compose file under that file's
// lock, and writes the resulting state into every bot that shares the compose file.
// Starts and restarts go through the action queue; stops and status queries run at once.
// Lock order: per-compose-file lock, then the fleet lock for short updates; never the
// reverse. The result mutex and the queue's mutex are leaves. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "docker/action_queue.h"
#include "docker/compose_runner.h"
#include "docker/errors.h"
#include "models/bot.h"
#include "state/manager.h"

namespace morvik::docker {

class ContainerService {
 public:
  // nullptr without a state manager. A throttle that is not positive becomes 20 seconds.
  // imageGetter gives users.yaml's settings.docker_image (or "") and is asked at every use.
  static std::shared_ptr<ContainerService> NewService(std::shared_ptr<state::Manager> state,
                                                      std::chrono::nanoseconds throttle,
                                                      std::function<std::string()> imageGetter);
  ~ContainerService();

  struct ActionOutcome {
    std::string state;        // container state after the action ("error" on failure)
    std::string composePath;  // of the bot, when it was found
    sys::Error err;
  };
  // Runs start/stop/restart/status at once in the caller's thread (empty pairs allowed).
  ActionOutcome Action(const std::string& alias, const std::string& action);

  struct QueueOutcome {
    int64_t position = -1;
    std::string jobID;
    sys::Error err;
  };
  // Queue a start/restart (not automatic; refused for a bot without pairs).
  QueueOutcome QueueStart(const std::string& alias);
  QueueOutcome QueueRestart(const std::string& alias);
  // Any action, with the automatic flag, as the system itself queues it.
  QueueOutcome QueueAction(const std::string& alias, const std::string& action, bool automatic,
                           bool allowEmptyPairs);

  // The alias's place in the queue (the queue is made if needed).
  QueueState QueueStatus(const std::string& alias);
  // The newest queued-job result of the alias.
  std::optional<JobResult> LastResult(const std::string& alias) const;
  // The throttle in whole seconds.
  int64_t ThrottleSeconds() const;

  // Learns every bot's real container state, one compose file after another (image lines
  // brought in step first). Run after each inventory load, in a background task.
  void InitializeStatuses();

  // How compose runners are made from now on (tests: PATH with stand-ins, short limits).
  void SetRunnerConfig(RunnerConfig config);

 private:
  ContainerService(std::shared_ptr<state::Manager> state, std::chrono::nanoseconds throttle,
                   std::function<std::string()> imageGetter);

  ActionOutcome runAction(const std::string& alias, const std::string& action, bool allowEmptyPairs);
  ExecuteOutcome executeJob(const QueueJob& job);
  void recordResult(const std::string& alias, const JobResult& result);
  JobQueue* queue();

  std::optional<models::Bot> snapshotBot(const std::string& alias) const;
  sys::Error checkCompose(const models::Bot& bot) const;
  void updateDockerStatusForCompose(const std::string& composePath, const std::string& status);
  void clearNeedsRestart(const std::string& alias);
  sys::Status syncComposeImage(const std::string& composePath);
  std::shared_ptr<Manager> newRunner(const std::string& composePath) const;

  const std::shared_ptr<state::Manager> state_;
  const std::chrono::nanoseconds throttle_;
  const std::function<std::string()> imageGetter_;

  mutable std::mutex runnerMu_;
  RunnerConfig runnerConfig_;

  mutable std::mutex resultMu_;
  std::map<std::string, JobResult> lastResults_;

  std::once_flag queueOnce_;
  std::unique_ptr<JobQueue> queue_;  // last: its worker stops before the rest goes away
};

}  // namespace morvik::docker
