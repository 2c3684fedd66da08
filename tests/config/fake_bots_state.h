// A BotsState that records every call in order and checks the locking rules the loader
// must follow: structural changes only under the write lock, path setters outside it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/bots_state.h"

namespace morvik::testing {

// Test double for config::BotsState. Structural calls and lock changes are appended to events in
// call order, and each broken locking rule is appended to violations instead of failing at once,
// so a test can inspect both lists after the loader has run.
class RecordingBotsState : public config::BotsState {
 public:
  void AddBot(const std::string& alias, std::shared_ptr<models::Bot> bot) override {
    need(true, "AddBot");
    events.push_back("AddBot " + alias);
    bots[alias] = std::move(bot);
  }
  void AppendAlias(const std::string& alias) override {
    need(true, "AppendAlias");
    events.push_back("AppendAlias " + alias);
    order.push_back(alias);
  }
  void BotsMapReset() override {
    need(true, "BotsMapReset");
    events.push_back("BotsMapReset");
    bots.clear();
    order.clear();
  }
  std::string ConfigDirVal() const override { return configDir; }
  void Lock() override {
    // A nested Lock is recorded as a violation, but locked still ends up true.
    if (locked) violations.push_back("Lock while locked");
    locked = true;
    events.push_back("Lock");
  }
  // Any use of the read lock counts as a violation, because the loader is expected to take only
  // the write lock.
  void RLock() override { violations.push_back("RLock used"); }
  void RUnlock() override { violations.push_back("RUnlock used"); }
  // The path setters are checked against the lock state but are not written to events.
  void SetBotsConfigPath(const std::string& p) override {
    need(false, "SetBotsConfigPath");
    botsConfigPath = p;
  }
  void SetConfigDir(const std::string& d) override {
    need(false, "SetConfigDir");
    configDir = d;
  }
  void SetConfigGeneratedOnBoot(bool g) override {
    need(false, "SetConfigGeneratedOnBoot");
    generatedOnBoot = g;
  }
  void SetGeneratedConfigPath(const std::string& p) override {
    need(false, "SetGeneratedConfigPath");
    generatedPath = p;
  }
  void Unlock() override {
    if (!locked) violations.push_back("Unlock while unlocked");
    locked = false;
    events.push_back("Unlock");
  }

  std::map<std::string, std::shared_ptr<models::Bot>> bots;
  std::vector<std::string> order;
  std::vector<std::string> events;
  std::vector<std::string> violations;
  std::string configDir;
  std::string botsConfigPath;
  std::string generatedPath;
  bool generatedOnBoot = false;
  bool locked = false;

 private:
  // Produces messages such as "AddBot without the lock" when the lock is wanted but not held, or
  // "SetConfigDir under the lock" in the opposite case.
  void need(bool wantLocked, const char* op) {
    if (locked != wantLocked) violations.push_back(std::string(op) + (wantLocked ? " without" : " under") + " the lock");
  }
};

}  // namespace morvik::testing
