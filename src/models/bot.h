// The in-memory record of one bot, held by pointer in the state manager and changed in
// place under the fleet lock; its JSON form is what the bot endpoints return.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/json.h"

namespace morvik::models {

inline constexpr const char* kStatusUnknown = "unknown";
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusStopped = "stopped";
inline constexpr const char* kStatusError = "error";
inline constexpr const char* kMonitorUp = "up";
inline constexpr const char* kMonitorDown = "down";

struct Bot {
  std::string Path;
  std::string Alias;
  std::string Group;
  std::string ComposePath;
  std::vector<std::string> Pairs;
  int64_t PairCount = 0;
  std::string DockerStatus = kStatusUnknown;
  bool HasDocker = false;
  std::string MonitorURL;
  std::string MonitorStatus = kStatusUnknown;
  bool HasMonitor = false;
  bool NeedsRestart = false;
  int64_t Port = 0;
  std::string SourceFile;  // never serialised

  // Sets Pairs and PairCount in one step.
  void SetPairs(std::vector<std::string> pairs) {
    Pairs = std::move(pairs);
    PairCount = static_cast<int64_t>(Pairs.size());
  }
};

// The JSON object of a bot, keys in record order, empty optional keys left out.
utils::ojson BotJSON(const Bot& b);
// The same bytes as MarshalJSON(BotJSON(b)), appended straight to out (no tree built).
void AppendBotJSON(std::string& out, const Bot& b);

}  // namespace morvik::models
