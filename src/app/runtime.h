// The composition root of a serve process: creates the fleet state, builds every service,
// loads the inventory and the users file, sets up logins, starts the background tasks and
// publishes it all in the process-wide references. Also the two reloads.
#pragma once

#include <string>

#include "models/config.h"
#include "sys/error.h"

namespace morvik::app {

sys::Status initializeRuntime(const std::string& listenOverride);
// Reloads the bot inventory; overlapping reloads run one after the other.
sys::Result<models::BotsConfig> loadBotsConfig();
// Reloads users.yaml; on failure the previous file stays in force.
sys::Status LoadUsersConfig();

// Copies of the state manager's values after the last inventory load.
struct LoadedPaths {
  std::string configDir;
  std::string botsConfigPath;
  std::string generatedConfigPath;
  bool configGeneratedOnBoot = false;
};
LoadedPaths getLoadedPaths();

}  // namespace morvik::app
