// The users file (users.yaml): finding it beside the inventory, writing the commented
// starter file on a first run, reading, zone merging, resolving its relative directories
// and validation. Stateless and lock-free; the runtime keeps what it returns.
#pragma once

#include <string>
#include <vector>

#include "models/config.h"
#include "sys/error.h"
#include "utils/diag.h"

namespace morvik::config {

inline constexpr const char* kUsersConfigName = "users.yaml";

struct LoadedUsersConfig {
  models::UsersConfig config;
  std::string path;  // the file it came from
};

// Finds (or first creates) users.yaml, reads, normalises, resolves and validates it.
sys::Result<LoadedUsersConfig> LoadUsersConfig(const utils::DiagSink& diag);

// users.yaml in the base directory, the working directory, the executable's directory.
std::vector<std::string> usersConfigCandidates();
sys::Result<std::string> resolveUsersConfigFile();

// Writes the starter users.yaml (fresh signing secret, mode 0600) into the base directory
// unless one is there; returns its path.
sys::Result<std::string> createDefaultUsersConfig();
// The starter text with the given secret in place.
std::string defaultUsersConfigText(const std::string& secret);

// n random bytes (n < 1 means 32) from the system's secure source as lowercase hex;
// "" when the source fails.
std::string generateRandomSecretHex(int n);

// Moves top-level zones into settings.zones (settings win per name) and drops them.
void normalizeZones(models::UsersConfig& cfg, const utils::DiagSink& diag);
// Joins relative stacks_dir/templates_dir to baseDir and warns about missing ones.
void resolveConfigPaths(models::UsersConfig& cfg, const std::string& baseDir, const utils::DiagSink& diag);
// The first broken rule as the failure.
sys::Status validateUsersConfig(const models::UsersConfig& cfg);

}  // namespace morvik::config
