// The compose runner: the only place that runs the Docker Compose tool against a stack.
// One Manager per compose file, made on demand; it tries "docker-compose" and then
// "docker compose", inside the compose file's directory, with a search path widened to
// where Docker lives on a desktop Mac, under a time limit. No shared state and no locks:
// callers serialise work on one compose file (the container service holds its lock).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sys/error.h"

namespace morvik::docker {

inline constexpr const char* kStateRunning = "running";
inline constexpr const char* kStateStopped = "stopped";
inline constexpr const char* kStateUnknown = "unknown";
inline constexpr const char* kStateError = "error";

// How runners are made. The defaults are what the service uses; tests shorten the limit
// and give their own environment (for example a PATH with stand-in tools first).
struct RunnerConfig {
  // Environment handed to the tool; nullopt: this process's environment when the runner
  // is made.
  std::optional<std::vector<std::string>> env;
  // Limit of one compose call; both tool attempts of a call share it.
  std::chrono::nanoseconds timeLimit = std::chrono::seconds(60);
  // Append the usual Docker directories to PATH.
  bool widenPath = true;
};

// The outcome of a status query: one of running/stopped/unknown, or "error" with err set.
struct StatusResult {
  std::string state;
  sys::Error err;
};

class Manager {
 public:
  // nullptr for an empty path (a bot without container control).
  static std::shared_ptr<Manager> NewManager(const std::string& composePath,
                                             const RunnerConfig& config = {});

  // "start"; when that fails, "up -d" (a second call with a limit of its own).
  sys::Status Start() const;
  sys::Status Stop() const;
  sys::Status Restart() const;
  sys::Status Down() const;
  // "ps" reduced to one word; "error" plus the error when the call failed.
  StatusResult Status() const;

  const std::string& composePath() const { return composePath_; }
  const std::string& workingDir() const { return workingDir_; }
  const std::vector<std::string>& env() const { return env_; }

 private:
  Manager() = default;
  // Runs the tool with "-f composePath" and args; output (trimmed) is returned with errors.
  sys::Result<std::string> execCompose(const std::vector<std::string>& args) const;

  std::string composePath_;
  std::string workingDir_;
  std::vector<std::string> env_;
  std::chrono::nanoseconds timeLimit_{};
};

// "down" for one compose file, used when a bot is deleted. "docker manager is not
// configured" for an empty path.
sys::Status Down(const std::string& composePath, const RunnerConfig& config = {});

// The environment with PATH de-duplicated and the Docker directories appended (the entry
// is added at the end when there was none).
std::vector<std::string> AugmentPathForDocker(const std::vector<std::string>& env);

// The state a "ps" listing shows: running if any container line says up/running; stopped
// if one says exited/stopped/down or there is no container line; else unknown.
std::string ParseComposePsOutput(const std::string& output);

}  // namespace morvik::docker
