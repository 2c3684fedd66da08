// The fleet state of a service process: every loaded bot by alias, the load order, and
// the keyed mutexes per config.json path and per compose-file path.
// Lock order: a keyed mutex first, then the fleet lock (mu); never the reverse. The fleet
// lock is held only for short reads and updates, never while a file is written or a
// command runs. The structural operations and the path setters take no lock themselves.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/bot.h"

namespace morvik::state {

// Releases a keyed mutex; call exactly once (destruction releases it too if not yet called).
class KeyedLockRelease {
 public:
  KeyedLockRelease() = default;
  explicit KeyedLockRelease(std::shared_ptr<std::mutex> m) : m_(std::move(m)) {}
  KeyedLockRelease(KeyedLockRelease&& o) noexcept : m_(std::move(o.m_)) {}
  KeyedLockRelease& operator=(KeyedLockRelease&& o) noexcept {
    if (this != &o) {
      (*this)();
      m_ = std::move(o.m_);
    }
    return *this;
  }
  ~KeyedLockRelease() { (*this)(); }
  void operator()() {
    if (m_) {
      m_->unlock();
      m_.reset();
    }
  }

 private:
  std::shared_ptr<std::mutex> m_;
};

class Manager {
 public:
  // Reads PORT and DOCKER_START_THROTTLE_SECONDS now.
  Manager();

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }
  std::shared_mutex& Mutex() { return mu_; }

  // Caller holds the write lock.
  void BotsMapReset();
  void AddBot(const std::string& alias, std::shared_ptr<models::Bot> bot);
  void AppendAlias(const std::string& alias);

  // Caller holds at least the read lock.
  std::shared_ptr<models::Bot> FindBot(const std::string& alias) const;
  const std::vector<std::string>& OrderedAliases() const { return orderedAliases_; }
  const std::unordered_map<std::string, std::shared_ptr<models::Bot>>& BotsMap() const {
    return botsMap_;
  }
  std::vector<std::string> BotOrder() const { return orderedAliases_; }

  // Blocks until the key's mutex is ours; an empty key locks nothing.
  KeyedLockRelease AcquireDockerLock(const std::string& key);
  KeyedLockRelease AcquireFileLock(const std::string& key);

  void SetConfigDir(const std::string& v) { ConfigDir = v; }
  void SetBotsConfigPath(const std::string& v) { BotsConfigPath = v; }
  void SetGeneratedConfigPath(const std::string& v) { GeneratedConfigPath = v; }
  void SetConfigGeneratedOnBoot(bool v) { ConfigGeneratedOnBoot = v; }
  std::string ConfigDirVal() const { return ConfigDir; }

  std::string ConfigDir;
  std::string BotsConfigPath;
  std::string GeneratedConfigPath;
  bool ConfigGeneratedOnBoot = false;
  std::string APIListenAddr;
  std::chrono::seconds DockerStartThrottle{20};

 private:
  static KeyedLockRelease acquire(std::mutex& tableMu,
                                  std::unordered_map<std::string, std::shared_ptr<std::mutex>>& table,
                                  const std::string& key);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<models::Bot>> botsMap_;
  std::vector<std::string> orderedAliases_;
  std::mutex dockerLockMu_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> dockerLocks_;
  std::mutex fileLockMu_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> fileLocks_;
};

}  // namespace morvik::state
