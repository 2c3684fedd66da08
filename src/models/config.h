// Records of the inventory files (bots-*.yaml) and the users file (users.yaml), with their
// YAML reading (tolerant: unknown keys ignored, a wrong type fails the whole file) and the
// whole-record writing of an inventory file. Plain values, no locking.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sys/error.h"

namespace morvik::models {

struct AuthUserConfig {
  std::string Username;
  std::string Password;
  std::string PasswordHash;
  std::string Role;
  std::vector<std::string> Roles;
};

struct AuthConfig {
  std::string Secret;
  int64_t TokenTTLMinutes = 0;
  std::vector<AuthUserConfig> Users;
};

struct BotConfigEntry {
  std::string Path;
  std::string Alias;
  std::string Group;
  std::string ComposePath;
  std::string ComposePathLegacy;
  std::string MonitorURL;
  std::string MonitorURLLegacy;

  // The camel-case key wins whenever both are present; no trimming.
  const std::string& ComposePathValue() const {
    return ComposePath.empty() ? ComposePathLegacy : ComposePath;
  }
  const std::string& MonitorURLValue() const {
    return MonitorURL.empty() ? MonitorURLLegacy : MonitorURL;
  }
};

struct BotsConfig {
  std::shared_ptr<AuthConfig> Auth;  // absent when null
  std::vector<BotConfigEntry> Bots;
};

struct ZoneConfig {
  std::string DisplayName;
  double Leverage = 0;
  std::vector<std::string> Timeframes;
};

struct SettingsConfig {
  std::string StacksDir;
  std::string TemplatesDir;
  std::vector<std::string> AllowedOrigins;
  std::string DockerImage;
  std::map<std::string, ZoneConfig> Zones;
};

struct ExchangeConfig {
  std::string Key;
  std::string Secret;
};

struct UserConfig {
  std::string ID;
  std::string DisplayName;
  ExchangeConfig Exchange;
};

struct DatabaseConfig {
  std::string Host;
  int64_t Port = 0;
  std::string RootUser;
  std::string RootPassword;
};

struct UsersConfig {
  std::shared_ptr<AuthConfig> Auth;
  SettingsConfig Settings;
  std::map<std::string, ZoneConfig> Zones;  // top-level zones, merged away on load
  DatabaseConfig Database;
  std::vector<UserConfig> Users;
};

// Parse YAML text; errors carry the parser's message.
sys::Result<BotsConfig> ParseBotsConfigYAML(const std::string& text);
sys::Result<UsersConfig> ParseUsersConfigYAML(const std::string& text);

// The whole inventory record as YAML: `auth` first (null when absent), then `bots`.
std::string BotsConfigToYAML(const BotsConfig& cfg);

}  // namespace morvik::models
