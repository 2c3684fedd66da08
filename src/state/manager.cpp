/*
 * Holds the fleet state for one process. The constructor gives each manager a number from a
 * process-wide counter and reads the listen port and the Docker start throttle from the
 * environment. The map and list operations take no lock and rely on the caller holding the fleet
 * lock. Keyed locks hand out one shared mutex per key from a table whose own mutex is held only
 * for the lookup.
 */
#include "state/manager.h"

#include <cstdlib>
#include <string_view>

namespace morvik::state {
namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A positive decimal integer, else 0.
long long positiveInt(const std::string& s) {
  if (s.empty()) return 0;
  long long v = 0;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') i = 1;
  if (i == s.size()) return 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    v = v * 10 + (s[i] - '0');
    if (v > 1000000000LL) return 0;
  }
  return s[0] == '-' ? 0 : v;
}

}  // namespace

Manager::Manager() : instanceID_([] {
  // fetch_add returns the old value, so the first manager gets 1 and the second gets 2.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}()) {
  std::string port = envOr("PORT");
  // PORT=8080 gives ":8080"; an unset or empty PORT gives ":7888".
  APIListenAddr = port.empty() ? ":7888" : ":" + port;
  if (long long secs = positiveInt(envOr("DOCKER_START_THROTTLE_SECONDS")); secs > 0) {
    DockerStartThrottle = std::chrono::seconds(secs);
  }
}

void Manager::BotsMapReset() {
  botsMap_.clear();
  orderedAliases_.clear();
}

void Manager::AddBot(const std::string& alias, std::shared_ptr<models::Bot> bot) {
  botsMap_[alias] = std::move(bot);
}

void Manager::AppendAlias(const std::string& alias) { orderedAliases_.push_back(alias); }

std::shared_ptr<models::Bot> Manager::FindBot(const std::string& alias) const {
  auto it = botsMap_.find(alias);
  return it == botsMap_.end() ? nullptr : it->second;
}

KeyedLockRelease Manager::acquire(std::mutex& tableMu,
                                  std::unordered_map<std::string, std::shared_ptr<std::mutex>>& table,
                                  const std::string& key) {
  // The empty release holds no mutex, so calling it does nothing.
  if (key.empty()) return KeyedLockRelease();
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard lock(tableMu);  // only for the lookup, never while waiting for m
    // An entry is created on first use and stays after release, so every caller with the same key
    // gets the same mutex.
    auto& slot = table[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  // Locking after tableMu is released means waiting on one key does not block lookups for other
  // keys; the shared_ptr keeps the mutex alive.
  m->lock();
  return KeyedLockRelease(std::move(m));
}

KeyedLockRelease Manager::AcquireDockerLock(const std::string& key) {
  return acquire(dockerLockMu_, dockerLocks_, key);
}

KeyedLockRelease Manager::AcquireFileLock(const std::string& key) {
  return acquire(fileLockMu_, fileLocks_, key);
}

}  // namespace morvik::state
