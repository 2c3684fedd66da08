// The fleet state of a service process: every loaded bot by alias, the load order, and
// the keyed mutexes per config.json path and per compose-file path.
// Lock order: a keyed mutex first, then the fleet lock (mu); never the reverse. The fleet
// lock is held only for short reads and updates, never while a file is written or a
// command runs. The structural operations and the path setters take no lock themselves.
#pragma once

#include <chrono>
#include <functional>
#include <atomic>
#include <cstdint>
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

// The fleet lock: a reader/writer mutex that also counts finished write sections, so a
// reader can tell whether anything may have changed since it last looked (the bot list
// reply is kept ready-made on that basis). Use it with std::unique_lock / std::shared_lock.
class FleetMutex {
 public:
  void lock() { mu_.lock(); }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() {
    gen_.fetch_add(1, std::memory_order_release);  // before unlocking: the next holder sees it
    mu_.unlock();
  }
  void lock_shared() { mu_.lock_shared(); }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }
  // Stable while any lock is held.
  uint64_t Generation() const { return gen_.load(std::memory_order_acquire); }

 private:
  std::shared_mutex mu_;
  std::atomic<uint64_t> gen_{0};
};

class Manager {
 public:
  // Reads PORT and DOCKER_START_THROTTLE_SECONDS now.
  Manager();

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }
  FleetMutex& Mutex() { return mu_; }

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
  // Distinct for every manager the process creates (a cache key that outlives reuse of memory).
  uint64_t InstanceID() const { return instanceID_; }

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

  FleetMutex mu_;
  const uint64_t instanceID_;
  std::unordered_map<std::string, std::shared_ptr<models::Bot>> botsMap_;
  std::vector<std::string> orderedAliases_;
  std::mutex dockerLockMu_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> dockerLocks_;
  std::mutex fileLockMu_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> fileLocks_;
};

}  // namespace morvik::state
