/*
 * Checks the runtime's users-config loader: LoadUsersConfig reads users.yaml under
 * MORVIK_CONFIG_DIR, validates it and publishes it as a shared pointer that getUsersConfig
 * returns, along with its path. A file that fails validation leaves the previous pointer in force,
 * and a later good load swaps in a new object while the old one stays unchanged for whoever holds
 * it. loadBotsConfig fails when no bot manager is installed.
 */
#include "app/runtime.h"

#include <gtest/gtest.h>

#include "app/runtime_refs.h"
#include "support/test_support.h"

namespace morvik::app {
namespace {

const char* kUsers =
    "settings:\n  stacks_dir: /tmp\n  templates_dir: /tmp\n  docker_image: img:1\n"
    "  zones:\n    low: {display_name: low, leverage: 2, timeframes: [5m]}\n";

TEST(Runtime, UsersReloadReplacesWholeOrKeepsThePrevious) {
  testing::TempDir dir;
  testing::CwdGuard cwd(dir.path());
  testing::EnvGuard env("MORVIK_CONFIG_DIR", dir.Join("cfg").c_str());
  dir.Write("cfg/users.yaml", kUsers);
  ASSERT_TRUE(LoadUsersConfig().ok());
  auto first = getUsersConfig();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Settings.DockerImage, "img:1");
  EXPECT_EQ(getUsersConfigPath(), dir.Join("cfg/users.yaml"));

  dir.Write("cfg/users.yaml", "settings:\n  stacks_dir: /tmp\n");  // no templates_dir: invalid
  auto st = LoadUsersConfig();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "配置校验失败: settings.templates_dir is required");
  EXPECT_EQ(getUsersConfig(), first);  // the previous file stays in force

  std::string changed = kUsers;
  changed.replace(changed.find("img:1"), 5, "img:2");
  dir.Write("cfg/users.yaml", changed);
  ASSERT_TRUE(LoadUsersConfig().ok());
  EXPECT_EQ(getUsersConfig()->Settings.DockerImage, "img:2");
  EXPECT_EQ(first->Settings.DockerImage, "img:1");  // a reader's copy is never changed under it
  // Clears the global config so later tests start without one.
  setUsersConfig(nullptr, "");
}

TEST(Runtime, InventoryReloadNeedsTheRuntime) {
  setBotManager(nullptr);
  auto r = loadBotsConfig();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "bot manager not initialized");
}

}  // namespace
}  // namespace morvik::app
