/*
 * Builds and publishes the serve process's services in order. First the state and bot managers,
 * then the container and settings services built on the state manager. After that come the
 * inventory load under gReloadMu, the users file and login setup, and finally a detached status
 * scan. gPaths holds a mutex-guarded copy of the manager's path fields after each successful
 * inventory load. loadBotsConfig repeats the inventory step under the same lock.
 */
#include "app/runtime.h"

#include <mutex>
#include <thread>

#include "app/cors.h"
#include "app/runtime_refs.h"
#include "auth/auth_manager.h"
#include "botconfig/settings_service.h"
#include "config/bots_loader.h"
#include "config/users_config.h"
#include "docker/container_service.h"
#include "utils/diag.h"

namespace morvik::app {
namespace {

std::mutex gPathsMu;
LoadedPaths gPaths;
std::mutex gReloadMu;  // one inventory load at a time (reload endpoint vs. a later deployment)

// The copy is taken under gPathsMu, so getLoadedPaths never returns a half-updated struct.
void copyLoadedPaths(const state::Manager& m) {
  std::lock_guard lock(gPathsMu);
  gPaths = {m.ConfigDir, m.BotsConfigPath, m.GeneratedConfigPath, m.ConfigGeneratedOnBoot};
}

// The thread holds a shared_ptr copy, which keeps the service alive while the detached scan runs.
// When no service is published, nothing starts.
void startStatusScan() {
  if (auto svc = getDockerService()) {
    std::thread([svc] { svc->InitializeStatuses(); }).detach();
  }
}

}  // namespace

LoadedPaths getLoadedPaths() {
  std::lock_guard lock(gPathsMu);
  return gPaths;
}

sys::Status initializeRuntime(const std::string& listenOverride) {
  utils::DiagSink diag = utils::ProcessDiagSink();

  auto mgr = std::make_shared<state::Manager>();
  if (!listenOverride.empty()) mgr->APIListenAddr = listenOverride;
  auto bm = std::make_shared<BotManager>(mgr);
  setBotManager(bm);
  setAPIListenAddr(mgr->APIListenAddr);

  // A zero or negative throttle falls back to 20 seconds.
  auto throttle = mgr->DockerStartThrottle.count() > 0 ? mgr->DockerStartThrottle : std::chrono::seconds(20);
  setDockerService(docker::ContainerService::NewService(mgr, throttle, [] {
    auto cfg = getUsersConfig();  // read on every call, so it follows users-file reloads
    return cfg ? cfg->Settings.DockerImage : std::string();
  }));
  setBotConfigService(std::make_shared<botconfig::SettingsService>(mgr, diag));

  // The lock is held until the function returns, covering the users file and auth setup as well as
  // the inventory.
  std::lock_guard reload(gReloadMu);
  auto inventory = config::LoadBotsConfig(bm.get(), diag);
  // An inventory failure ends initialisation, and the references published above stay in place.
  if (!inventory.ok()) return inventory.error();
  copyLoadedPaths(*mgr);

  auto users = config::LoadUsersConfig(diag);
  if (!users.ok()) {
    utils::DiagPrintf("[users:config] status=skipped reason={}\n", users.error());
  } else {
    auto cfg = std::make_shared<const models::UsersConfig>(std::move(users->config));
    setUsersConfig(cfg, users->path);
    refreshCorsAllowedOrigins(cfg.get());
  }

  std::shared_ptr<models::AuthConfig> authSection;
  // An auth section in users.yaml takes precedence over the one in the inventory.
  if (auto cfg = getUsersConfig(); cfg && cfg->Auth) {
    authSection = cfg->Auth;
    utils::DiagPrintf("[auth:init] source=users.yaml\n");
  } else if (inventory->Auth) {
    authSection = inventory->Auth;
    utils::DiagPrintf("[auth:init] source=bots.yaml (legacy)\n");
  }
  if (authSection) {
    auto am = auth::Setup(authSection.get(), diag);
    // A failed auth setup is only logged: no auth manager is published, and initialisation still
    // succeeds.
    if (!am.ok()) {
      utils::DiagPrintf("[auth:init] status=error error={}\n", am.error());
    } else {
      setAuthManager(*am);
    }
  }

  startStatusScan();
  return sys::Ok();
}

sys::Result<models::BotsConfig> loadBotsConfig() {
  auto bm = getBotManager();
  // Null until initializeRuntime has published a bot manager.
  if (!bm) return sys::Error::New("bot manager not initialized");
  std::lock_guard reload(gReloadMu);
  auto inventory = config::LoadBotsConfig(bm.get(), utils::ProcessDiagSink());
  if (!inventory.ok()) return inventory.error();
  copyLoadedPaths(bm->manager());
  // Each successful reload starts another status scan.
  startStatusScan();
  return inventory;
}

// This does not take gReloadMu. The config and its path are published together, then the allowed
// cross-origin list is rebuilt from the new config.
sys::Status LoadUsersConfig() {
  auto users = config::LoadUsersConfig(utils::ProcessDiagSink());
  if (!users.ok()) return users.error();
  auto cfg = std::make_shared<const models::UsersConfig>(std::move(users->config));
  setUsersConfig(cfg, users->path);
  refreshCorsAllowedOrigins(cfg.get());
  utils::DiagPrintf("[users:config] status=loaded path={} users={} zones={}\n", users->path, cfg->Users.size(),
                    cfg->Settings.Zones.size());
  return sys::Ok();
}

}  // namespace morvik::app
