/*
 * Holds the process-wide service references in one Refs struct behind gRefsMu. Every getter
 * returns a copy and every setter swaps the value while holding the lock. As a result, a
 * shared_ptr a caller got earlier stays valid after a later swap. The get and set templates take a
 * pointer to member so all fields share one locking path.
 */
#include "app/runtime_refs.h"

#include <cstdlib>
#include <mutex>

namespace morvik::app {
namespace {

std::mutex gRefsMu;  // leaf: held only to copy or swap one reference

struct Refs {
  std::shared_ptr<BotManager> botManager;
  std::shared_ptr<docker::ContainerService> dockerService;
  std::shared_ptr<botconfig::SettingsService> botConfigService;
  std::shared_ptr<auth::AuthManager> authManager;
  std::shared_ptr<const models::UsersConfig> usersConfig;
  std::string usersConfigPath;
  // The default listen address comes from a freshly constructed state::Manager.
  std::string apiListenAddr = state::Manager().APIListenAddr;
  std::string appVersion = "v1.0.0";
};

// A function-local static, constructed on first use.
Refs& refs() {
  static Refs r;
  return r;
}

template <typename T>
T get(T Refs::*member) {
  std::lock_guard lock(gRefsMu);
  // The member is copied while the lock is held, so the caller works on its own copy.
  return refs().*member;
}

template <typename T>
void set(T Refs::*member, T v) {
  std::lock_guard lock(gRefsMu);
  refs().*member = std::move(v);
}

}  // namespace

std::shared_ptr<BotManager> getBotManager() { return get(&Refs::botManager); }
void setBotManager(std::shared_ptr<BotManager> v) { set(&Refs::botManager, std::move(v)); }

std::shared_ptr<docker::ContainerService> getDockerService() { return get(&Refs::dockerService); }
void setDockerService(std::shared_ptr<docker::ContainerService> v) {
  set(&Refs::dockerService, std::move(v));
}

std::shared_ptr<botconfig::SettingsService> getBotConfigService() {
  return get(&Refs::botConfigService);
}
void setBotConfigService(std::shared_ptr<botconfig::SettingsService> v) {
  set(&Refs::botConfigService, std::move(v));
}

std::shared_ptr<auth::AuthManager> getAuthManager() { return get(&Refs::authManager); }
void setAuthManager(std::shared_ptr<auth::AuthManager> v) { set(&Refs::authManager, std::move(v)); }

std::shared_ptr<const models::UsersConfig> getUsersConfig() { return get(&Refs::usersConfig); }
std::string getUsersConfigPath() { return get(&Refs::usersConfigPath); }
// Config and path are swapped in one locked step; readers still fetch them with separate calls.
void setUsersConfig(std::shared_ptr<const models::UsersConfig> v, std::string path) {
  std::lock_guard lock(gRefsMu);
  refs().usersConfig = std::move(v);
  refs().usersConfigPath = std::move(path);
}

std::string getAPIListenAddr() { return get(&Refs::apiListenAddr); }
void setAPIListenAddr(std::string v) { set(&Refs::apiListenAddr, std::move(v)); }

std::string getAppVersion() { return get(&Refs::appVersion); }
void setAppVersion(std::string v) { set(&Refs::appVersion, std::move(v)); }

}  // namespace morvik::app
