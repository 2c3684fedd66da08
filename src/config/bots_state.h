// The loader's view of the fleet state: the operations the inventory loader uses to
// rebuild the fleet. BotsMapReset/AddBot/AppendAlias run only under the write lock.
#pragma once

#include <memory>
#include <string>

#include "models/bot.h"

namespace morvik::config {

class BotsState {
 public:
  virtual ~BotsState() = default;
  virtual void AddBot(const std::string& alias, std::shared_ptr<models::Bot> bot) = 0;
  virtual void AppendAlias(const std::string& alias) = 0;
  virtual void BotsMapReset() = 0;
  virtual std::string ConfigDirVal() const = 0;
  virtual void Lock() = 0;
  virtual void RLock() = 0;
  virtual void RUnlock() = 0;
  virtual void SetBotsConfigPath(const std::string& path) = 0;
  virtual void SetConfigDir(const std::string& dir) = 0;
  virtual void SetConfigGeneratedOnBoot(bool generated) = 0;
  virtual void SetGeneratedConfigPath(const std::string& path) = 0;
  virtual void Unlock() = 0;
};

}  // namespace morvik::config
