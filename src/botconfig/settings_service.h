// The trading-settings editor: reads and rewrites stake_amount, max_open_trades and dry_run
// in a bot's Freqtrade config.json by replacing only their value texts, keeping a .backup
// copy and replacing the file through a temporary file and a rename. Used by the settings
// endpoints; one editor per process. An update holds the per-file lock of the config path
// from its read until the rename, so it never interleaves with a pair edit of that file;
// the fleet lock is taken only to look up the path and to set NeedsRestart.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/manager.h"
#include "sys/error.h"
#include "utils/diag.h"
#include "utils/json.h"

namespace morvik::botconfig {

// The settings found in a file (or to be written); an absent value was not found.
struct BotSettings {
  std::optional<double> stakeAmount;
  std::optional<int64_t> maxOpenTrades;
  std::optional<bool> dryRun;
};
// {"dry_run":…,"max_open_trades":…,"stake_amount":…} with only the keys that are present.
utils::ojson BotSettingsJSON(const BotSettings& s);

// First match of each reading pattern; a number that does not parse is left out.
BotSettings ParseBotSettings(std::string_view text);
// Every match of each writing pattern of a present key gets the value's canonical text.
std::string ApplyBotSettings(std::string text, const BotSettings& s);
// 10.0 -> "10", 12.5 -> "12.5", never an exponent.
std::string FormatStakeAmount(double v);

// The body of an update; an absent or null key changes nothing.
struct ConfigUpdateRequest {
  std::optional<double> stakeAmount;
  std::optional<int64_t> maxOpenTrades;
  std::optional<bool> dryRun;
};
// Decodes with Go encoding/json rules: unknown keys ignored, wrong types (also a
// fractional max_open_trades) fail, an empty body fails with "EOF".
sys::Result<ConfigUpdateRequest> DecodeConfigUpdateRequest(std::string_view body);

inline constexpr const char* kMsgUpdateSuccess = "Configuration updated successfully. Restart required.";

// The reply of every update: success only after a write; updatedFields null on failure.
struct ConfigUpdateResponse {
  bool success = false;
  std::optional<std::vector<std::string>> updatedFields;
  bool needsRestart = false;
  std::string message;
  std::string error;
};
utils::ojson ConfigUpdateResponseJSON(const ConfigUpdateResponse& r);

// The aliases of a clear-restart-flags body, decoded with Go encoding/json rules.
sys::Result<std::vector<std::string>> DecodeClearRestartFlagsRequest(std::string_view body);

struct ClearRestartFlagsResponse {
  int64_t success = 0;  // how many flags were cleared
  std::vector<std::string> cleared;
  std::string message;
};
utils::ojson ClearRestartFlagsResponseJSON(const ClearRestartFlagsResponse& r);

// Clears NeedsRestart of each listed alias (exactly as given) that has it, under the
// fleet write lock; unknown and unmarked aliases are skipped, repeats counted once.
ClearRestartFlagsResponse ClearRestartFlags(state::Manager& state, const std::vector<std::string>& aliases,
                                            const utils::DiagSink& diag = {});

class SettingsService {
 public:
  // Absent when state is missing. An empty diag logs to the process log.
  static std::shared_ptr<SettingsService> NewService(std::shared_ptr<state::Manager> state,
                                                     utils::DiagSink diag);
  SettingsService(std::shared_ptr<state::Manager> state, utils::DiagSink diag);

  // Dir(ComposePath)/user_data/config.json of the alias.
  sys::Result<std::string> GetBotConfigPath(const std::string& alias) const;
  sys::Result<BotSettings> ReadBotConfig(const std::string& alias) const;
  sys::Status WriteBotConfig(const std::string& alias, const BotSettings& settings) const;

  // The whole update behind the endpoint: range checks, read, change, write, and
  // NeedsRestart of this alias only.
  ConfigUpdateResponse UpdateBotConfig(const std::string& alias, const ConfigUpdateRequest& req) const;

  const utils::DiagSink& diag() const { return diag_; }
  const std::shared_ptr<state::Manager>& state() const { return state_; }

 private:
  sys::Result<BotSettings> readAt(const std::string& path) const;
  sys::Status writeAt(const std::string& alias, const std::string& path, const BotSettings& settings) const;

  std::shared_ptr<state::Manager> state_;
  utils::DiagSink diag_;
};

}  // namespace morvik::botconfig
