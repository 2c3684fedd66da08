// The process-wide references that HTTP handlers read: the fleet, the services, the users
// file and a few values. The runtime assembly and the reloads publish them; a reader takes
// a copy of the pointer (each is swapped whole under one mutex), so it sees the old or the
// new value, never half of one. Tests publish their own.
#pragma once

#include <memory>
#include <string>

#include "config/bots_state.h"
#include "models/config.h"
#include "state/manager.h"

namespace morvik::docker {
class ContainerService;
}
namespace morvik::botconfig {
class SettingsService;
}
namespace morvik::auth {
class AuthManager;
}

namespace morvik::app {

// The state manager as the loader's BotsState.
class BotManager : public config::BotsState {
 public:
  explicit BotManager(std::shared_ptr<state::Manager> m) : m_(std::move(m)) {}
  state::Manager& manager() const { return *m_; }
  std::shared_ptr<state::Manager> shared() const { return m_; }

  void AddBot(const std::string& alias, std::shared_ptr<models::Bot> bot) override {
    m_->AddBot(alias, std::move(bot));
  }
  void AppendAlias(const std::string& alias) override { m_->AppendAlias(alias); }
  void BotsMapReset() override { m_->BotsMapReset(); }
  std::string ConfigDirVal() const override { return m_->ConfigDirVal(); }
  void Lock() override { m_->Lock(); }
  void RLock() override { m_->RLock(); }
  void RUnlock() override { m_->RUnlock(); }
  void SetBotsConfigPath(const std::string& p) override { m_->SetBotsConfigPath(p); }
  void SetConfigDir(const std::string& d) override { m_->SetConfigDir(d); }
  void SetConfigGeneratedOnBoot(bool g) override { m_->SetConfigGeneratedOnBoot(g); }
  void SetGeneratedConfigPath(const std::string& p) override { m_->SetGeneratedConfigPath(p); }
  void Unlock() override { m_->Unlock(); }

 private:
  std::shared_ptr<state::Manager> m_;
};

std::shared_ptr<BotManager> getBotManager();
void setBotManager(std::shared_ptr<BotManager> v);

std::shared_ptr<docker::ContainerService> getDockerService();
void setDockerService(std::shared_ptr<docker::ContainerService> v);

std::shared_ptr<botconfig::SettingsService> getBotConfigService();
void setBotConfigService(std::shared_ptr<botconfig::SettingsService> v);

// Absent when no login section was configured or its set-up failed.
std::shared_ptr<auth::AuthManager> getAuthManager();
void setAuthManager(std::shared_ptr<auth::AuthManager> v);

// Absent when no users file could be loaded.
std::shared_ptr<const models::UsersConfig> getUsersConfig();
std::string getUsersConfigPath();
void setUsersConfig(std::shared_ptr<const models::UsersConfig> v, std::string path);

std::string getAPIListenAddr();
void setAPIListenAddr(std::string v);

std::string getAppVersion();  // "v1.0.0" unless --app-version
void setAppVersion(std::string v);

}  // namespace morvik::app
