/*
 * Tests loading of users.yaml. It covers discovery across candidate directories, writing a starter
 * file with a fresh random secret on the first run, the starter's text layout, resolving relative
 * stacks and templates directories beside the file, merging top-level zones into settings.zones,
 * validation order and messages, and random hex secrets. UsersConfigTest points the base-directory
 * variable at <tmp>/cfg and the working directory at <tmp>/w. It also captures every line passed
 * to the LoadUsersConfig log sink, so tests can match exact status, info and warning lines.
 * Failures while creating, reading, parsing or validating each carry their own message prefix.
 */
#include "config/users_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "config/paths.h"
#include "support/test_support.h"
#include "sys/fs.h"
#include "utils/strings.h"

namespace morvik::config {
namespace {

using testing::CwdGuard;
using testing::EnvGuard;
using testing::TempDir;

// Also returns true for an empty string; used to check that secrets are lowercase hex.
bool isLowerHex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A minimal valid file: the relative stacks_dir resolves beside the file, the absolute
// templates_dir is kept, and it has one zone and one user.
const char* kValidUsers =
    "settings:\n"
    "  stacks_dir: ./stacks\n"
    "  templates_dir: /abs/templates\n"
    "  docker_image: img\n"
    "  zones:\n"
    "    low: {display_name: 低倍区, leverage: 2, timeframes: [1m]}\n"
    "users:\n"
    "  - id: u1\n"
    "    display_name: One\n"
    "    exchange: {key: k, secret: s}\n";

// Base directory <tmp>/cfg, working directory <tmp>/w.
class UsersConfigTest : public ::testing::Test {
 protected:
  // cfgDir_ is only named, not created, so the first load has to create it. Initialisers run in
  // declaration order, so cfgDir_ is set before cfgEnv_ reads it.
  UsersConfigTest()
      : cfgDir_(tmp_.Join("cfg")), cfgEnv_(kConfigDirEnv, cfgDir_.c_str()), cwdDir_(makeDir(tmp_.Join("w"))),
        cwd_(cwdDir_) {}
  static std::string makeDir(const std::string& p) {
    std::filesystem::create_directories(p);
    return p;
  }
  sys::Result<LoadedUsersConfig> load() {
    // The sink copies each string_view into log_ so the text outlives the call.
    return LoadUsersConfig([this](std::string_view line) { log_.emplace_back(line); });
  }
  bool logged(const std::string& line) const { return std::find(log_.begin(), log_.end(), line) != log_.end(); }

  TempDir tmp_;
  std::string cfgDir_;
  EnvGuard cfgEnv_;
  std::string cwdDir_;
  CwdGuard cwd_;
  std::vector<std::string> log_;
};

// With no file present, the starter is written to <cfg>/users.yaml, logged as created, and then
// loaded like any other file. Its top-level zones are merged into settings.zones, which gives
// zones=2 and an empty top-level Zones.
TEST_F(UsersConfigTest, FirstRunWritesAValidStarterFileWithAFreshSecret) {
  auto first = load();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  const std::string path = cfgDir_ + "/users.yaml";
  EXPECT_EQ(first->path, path);
  EXPECT_EQ(log_.front(), "[users:config] status=missing action=create_default\n");
  EXPECT_TRUE(logged("[users:config] info: using top-level zones, merged into settings.zones\n"));
  EXPECT_TRUE(logged("[users:config] status=loaded path=" + path + " users=1 zones=2\n"));

  const auto& c = first->config;
  ASSERT_TRUE(c.Auth);
  // 64 hex characters at two per byte means a 32-byte secret.
  EXPECT_EQ(c.Auth->Secret.size(), 64u);
  EXPECT_TRUE(isLowerHex(c.Auth->Secret)) << c.Auth->Secret;
  EXPECT_EQ(c.Auth->TokenTTLMinutes, 10);
  ASSERT_EQ(c.Auth->Users.size(), 1u);
  EXPECT_EQ(c.Auth->Users[0].Username, "admin");
  EXPECT_EQ(c.Auth->Users[0].Password, "");  // unusable until the operator sets one
  EXPECT_EQ(c.Auth->Users[0].Roles, std::vector<std::string>{"admin"});
  EXPECT_EQ(c.Settings.AllowedOrigins, (std::vector<std::string>{"http://localhost:7888", "http://127.0.0.1:7888"}));
  EXPECT_EQ(c.Settings.StacksDir, "/Users/tamsel/opt/dockge/Stacks");
  // The starter's "./templates" resolves against the file's directory.
  EXPECT_EQ(c.Settings.TemplatesDir, cfgDir_ + "/templates");
  EXPECT_EQ(c.Settings.DockerImage, "freqtradeorg/freqtrade:stable");
  EXPECT_EQ(c.Database.Host, "127.0.0.1");
  EXPECT_EQ(c.Database.Port, 3306);
  EXPECT_EQ(c.Database.RootUser, "root");
  EXPECT_EQ(c.Database.RootPassword, "enter-db-admin-key");
  EXPECT_TRUE(c.Zones.empty());
  ASSERT_EQ(c.Settings.Zones.size(), 2u);
  EXPECT_EQ(c.Settings.Zones.at("low").DisplayName, "低倍区");
  EXPECT_EQ(c.Settings.Zones.at("low").Leverage, 2.0);
  EXPECT_EQ(c.Settings.Zones.at("low").Timeframes, (std::vector<std::string>{"1m", "3m", "5m", "15m", "30m", "1h"}));
  EXPECT_EQ(c.Settings.Zones.at("high").DisplayName, "高倍区");
  EXPECT_EQ(c.Settings.Zones.at("high").Leverage, 15.0);
  EXPECT_EQ(c.Settings.Zones.at("high").Timeframes, (std::vector<std::string>{"3m", "5m", "15m"}));
  ASSERT_EQ(c.Users.size(), 1u);
  EXPECT_EQ(c.Users[0].ID, "user1");
  EXPECT_EQ(c.Users[0].DisplayName, "示例用户");
  EXPECT_FALSE(c.Users[0].Exchange.Key.empty());
  EXPECT_FALSE(c.Users[0].Exchange.Secret.empty());

  // Secrets inside: readable by the owner only.
  auto st = sys::Stat(path);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->mode, 0600u);

  // A later run reads the same file; another first run gets another secret.
  log_.clear();
  auto second = load();
  ASSERT_TRUE(second.ok());
  // The second load only reads the existing file, so the secret is unchanged; a fresh base
  // directory gets a new starter with a different secret.
  EXPECT_EQ(second->config.Auth->Secret, c.Auth->Secret);
  EXPECT_FALSE(logged("[users:config] status=missing action=create_default\n"));

  TempDir other;
  EnvGuard env(kConfigDirEnv, other.path().c_str());
  auto third = load();
  ASSERT_TRUE(third.ok());
  EXPECT_NE(third->config.Auth->Secret, c.Auth->Secret);
}

// Checks the starter text by which lines are present and in what order, not byte for byte. Keys,
// values and section order are pinned, while the comment wording is mostly free.
TEST(UsersStarter, LayoutOfTheStarterText) {
  const std::string text = defaultUsersConfigText("0123abcd");
  auto lines = utils::Split(text, '\n');
  // Splitting on '\n' leaves an empty last piece when the text ends with a newline; that piece is
  // dropped before the line checks.
  ASSERT_EQ(lines.back(), "");  // ends with a newline
  lines.pop_back();
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  // index returns lines.size() for a missing line, which the section loop asserts against.
  auto index = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };

  // Three-line banner, then a blank line.
  ASSERT_GE(lines.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i].rfind("# ", 0), 0u) << lines[i];
  EXPECT_NE(lines[1].find("Freqtrade"), std::string::npos);
  EXPECT_EQ(lines[3], "");

  const char* exact[] = {
      "settings:",
      "  allowed_origins:",
      "    - \"http://localhost:7888\"",
      "    - \"http://127.0.0.1:7888\"",
      "  stacks_dir: \"/Users/tamsel/opt/dockge/Stacks\"",
      "  templates_dir: \"./templates\"",
      "  docker_image: \"freqtradeorg/freqtrade:stable\"",
      "database:",
      "  host: \"127.0.0.1\"",
      "  port: 3306",
      "  root_user: \"root\"",
      "auth:",
      "  secret: 0123abcd",
      "  token_ttl_minutes: 10",
      "  users:",
      "    - username: admin",
      "      password: \"\"",
      "      roles:",
      "        - admin",
      "zones:",
      "  low:",
      "    display_name: \"低倍区\"",
      "    leverage: 2.0",
      "    timeframes: [\"1m\", \"3m\", \"5m\", \"15m\", \"30m\", \"1h\"]",
      "  high:",
      "    display_name: \"高倍区\"",
      "    leverage: 15.0",
      "    timeframes: [\"3m\", \"5m\", \"15m\"]",
      "users:",
      "  - id: \"user1\"",
      "    display_name: \"示例用户\"",
      "    exchange:",
  };
  for (const char* l : exact) EXPECT_TRUE(has(l)) << "missing line: " << l;

  // Sections in order, each introduced by a comment after a blank line.
  const char* sections[] = {"settings:", "database:", "auth:", "zones:", "users:"};
  // Every section comes after the four banner lines, so i - 2 always indexes a real line.
  long prev = 0;
  for (const char* s : sections) {
    long i = index(s);
    ASSERT_LT(i, static_cast<long>(lines.size())) << s;
    EXPECT_GT(i, prev) << s;
    EXPECT_EQ(lines[i - 1].rfind("# ", 0), 0u) << "no comment before " << s;
    EXPECT_EQ(lines[i - 2], "") << "no blank line before " << s;
    prev = i;
  }
  // Trailing comments on the lines the operator has to fill in.
  auto startsWith = [&](const std::string& prefix) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
             return l.rfind(prefix, 0) == 0 && l.find("  # ") != std::string::npos;
           }) != lines.end();
  };
  EXPECT_TRUE(startsWith("  root_password: \"enter-db-admin-key\""));
  EXPECT_TRUE(startsWith("      key: \""));
  EXPECT_TRUE(startsWith("      secret: \""));
  // The second account is an example only.
  EXPECT_TRUE(has("  # - id: \"user2\""));
  EXPECT_TRUE(has("  #   display_name: \"测试用户\""));
  // A boxed heading over the image setting.
  long image = index("  docker_image: \"freqtradeorg/freqtrade:stable\"");
  bool boxed = false;
  for (long i = image - 1; i > 0 && !lines[i].empty(); --i) {
    if (lines[i].find("必须配置") != std::string::npos) boxed = true;
  }
  EXPECT_TRUE(boxed);
}

// The base directory exists but holds no users.yaml, so discovery falls through to the working
// directory; once the base directory has one, it wins.
TEST_F(UsersConfigTest, DiscoveryPrefersBaseDirThenWorkingDir) {
  std::filesystem::create_directories(cfgDir_);  // exists but holds no users.yaml
  tmp_.Write("w/users.yaml", kValidUsers);
  auto found = resolveUsersConfigFile();
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, cwdDir_ + "/users.yaml");

  tmp_.Write("cfg/users.yaml", kValidUsers);
  found = resolveUsersConfigFile();
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, cfgDir_ + "/users.yaml");
}

TEST_F(UsersConfigTest, DiscoveryFailureNamesEveryCandidate) {
  auto found = resolveUsersConfigFile();
  ASSERT_FALSE(found.ok());
  auto candidates = usersConfigCandidates();
  // The error lists every candidate, in order, space-separated inside brackets.
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], cfgDir_ + "/users.yaml");
  EXPECT_EQ(candidates[1], cwdDir_ + "/users.yaml");
  EXPECT_EQ(found.error().Message(),
            "users.yaml not found in: [" + candidates[0] + " " + candidates[1] + " " + candidates[2] + "]");
}

// The existing path is returned and its content kept, even though that content is not a valid
// config.
TEST_F(UsersConfigTest, ExistingFileIsNeverRewritten) {
  tmp_.Write("cfg/users.yaml", "mine: true\n");
  auto created = createDefaultUsersConfig();
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(*created, cfgDir_ + "/users.yaml");
  EXPECT_EQ(tmp_.Read("cfg/users.yaml"), "mine: true\n");
}

TEST_F(UsersConfigTest, LoadFailures) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string wantPrefix;
  };
  // Each case pins the message prefix for one stage: cfg is a regular file so the directory cannot
  // be made, users.yaml is a directory and cannot be read, the text is not YAML, a value has the
  // wrong type, or validation fails.
  const Case cases[] = {
      {"cannot create", [&] { tmp_.Write("cfg", "a file"); },
       "无法找到且无法创建默认 users.yaml: 无法创建目录 " + cfgDir_ + ": "},
      {"unreadable", [&] { std::filesystem::create_directories(cfgDir_ + "/users.yaml"); },
       "无法读取 users.yaml (" + cfgDir_ + "/users.yaml): read " + cfgDir_ + "/users.yaml: is a directory"},
      {"not yaml", [&] { tmp_.Write("cfg/users.yaml", "settings: [\n"); }, "无法解析 users.yaml: yaml: "},
      {"wrong type", [&] { tmp_.Write("cfg/users.yaml", "users: {id: 1}\n"); }, "无法解析 users.yaml: "},
      {"invalid", [&] { tmp_.Write("cfg/users.yaml", "settings: {stacks_dir: s, templates_dir: t}\n"); },
       "配置校验失败: settings.zones is required"},
  };
  for (const auto& c : cases) {
    // Clearing cfg before each setup stops one case's leftovers from affecting the next; the
    // environment variable still points at it.
    std::filesystem::remove_all(cfgDir_);
    c.setup();
    auto r = load();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message().rfind(c.wantPrefix, 0), 0u) << c.name << ": " << r.error().Message();
  }
}

// stacks exists, so only the missing templates_dir logs a warning, and the load still succeeds.
TEST_F(UsersConfigTest, RelativeDirectoriesResolveBesideTheFile) {
  tmp_.Write("cfg/users.yaml", kValidUsers);
  std::filesystem::create_directories(cfgDir_ + "/stacks");
  auto r = load();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->config.Settings.StacksDir, cfgDir_ + "/stacks");
  EXPECT_EQ(r->config.Settings.TemplatesDir, "/abs/templates");
  EXPECT_FALSE(logged("[users:config] warning: stacks_dir does not exist: " + cfgDir_ + "/stacks\n"));
  EXPECT_TRUE(logged("[users:config] warning: templates_dir does not exist: /abs/templates\n"));
  EXPECT_TRUE(logged("[users:config] status=loaded path=" + cfgDir_ + "/users.yaml users=1 zones=1\n"));
}

TEST(UsersConfig, ResolveConfigPaths) {
  std::vector<std::string> log;
  auto sink = [&](std::string_view l) { log.emplace_back(l); };
  models::UsersConfig c;
  c.Settings.StacksDir = "./stacks";
  c.Settings.TemplatesDir = "~/tpl/../t";
  // Relative values are joined to the base directory and cleaned, and "~" is treated as an
  // ordinary path element. Each resolved directory that does not exist logs one warning, stacks
  // before templates.
  resolveConfigPaths(c, "/etc/fleet", sink);
  EXPECT_EQ(c.Settings.StacksDir, "/etc/fleet/stacks");
  EXPECT_EQ(c.Settings.TemplatesDir, "/etc/fleet/~/t");  // no home expansion, just a join
  EXPECT_EQ(log, (std::vector<std::string>{"[users:config] warning: stacks_dir does not exist: /etc/fleet/stacks\n",
                                           "[users:config] warning: templates_dir does not exist: /etc/fleet/~/t\n"}));

  models::UsersConfig empty;
  log.clear();
  // Empty directory settings stay empty and log nothing.
  resolveConfigPaths(empty, "/etc/fleet", sink);
  EXPECT_EQ(empty.Settings.StacksDir, "");
  EXPECT_TRUE(log.empty());
}

// With only top-level zones, they move into settings with an info line. With both present,
// settings entries win on a name clash, the rest are added, and a warning is logged. With settings
// only, nothing changes and nothing is logged.
TEST(UsersConfig, NormalizeZones) {
  auto zone = [](const char* name) { return models::ZoneConfig{name, 1, {"5m"}}; };
  std::vector<std::string> log;
  auto sink = [&](std::string_view l) { log.emplace_back(l); };

  models::UsersConfig topOnly;
  topOnly.Zones = {{"low", zone("L")}, {"high", zone("H")}};
  normalizeZones(topOnly, sink);
  EXPECT_EQ(topOnly.Settings.Zones.size(), 2u);
  EXPECT_TRUE(topOnly.Zones.empty());
  EXPECT_EQ(log, std::vector<std::string>{"[users:config] info: using top-level zones, merged into settings.zones\n"});

  log.clear();
  models::UsersConfig both;
  both.Settings.Zones = {{"low", zone("settings-low")}};
  both.Zones = {{"low", zone("top-low")}, {"mid", zone("top-mid")}};
  normalizeZones(both, sink);
  EXPECT_EQ(both.Settings.Zones.at("low").DisplayName, "settings-low");
  EXPECT_EQ(both.Settings.Zones.at("mid").DisplayName, "top-mid");
  EXPECT_TRUE(both.Zones.empty());
  EXPECT_EQ(log, std::vector<std::string>{"[users:config] warning: both zones and settings.zones present, merged "
                                          "top-level zones where missing\n"});

  log.clear();
  models::UsersConfig settingsOnly;
  settingsOnly.Settings.Zones = {{"x", zone("X")}};
  normalizeZones(settingsOnly, sink);
  EXPECT_EQ(settingsOnly.Settings.Zones.size(), 1u);
  EXPECT_TRUE(log.empty());
}

// Each case changes a fresh valid config, and only the first failure is reported. The order is
// stacks_dir, templates_dir, zones, then each zone's fields, then users by position. Values are
// not trimmed, and ids are compared with case.
TEST(UsersConfig, ValidationMessages) {
  auto valid = [] {
    models::UsersConfig c;
    c.Settings.StacksDir = "/s";
    c.Settings.TemplatesDir = "/t";
    c.Settings.Zones = {{"low", {"低", 2, {"1m"}}}};
    c.Users = {{"a", "A", {"k", "s"}}};
    return c;
  };
  struct Case {
    const char* name;
    std::function<void(models::UsersConfig&)> change;
    std::string want;  // "" means valid
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"no users is fine", [](auto& c) { c.Users.clear(); }, ""},
      {"ids differ by case", [](auto& c) { c.Users.push_back({"A", "B", {"k", "s"}}); }, ""},
      {"blank values are not trimmed", [](auto& c) { c.Users[0].DisplayName = " "; }, ""},
      {"stacks", [](auto& c) { c.Settings.StacksDir.clear(); }, "settings.stacks_dir is required"},
      {"templates", [](auto& c) { c.Settings.TemplatesDir.clear(); }, "settings.templates_dir is required"},
      {"stacks before templates",
       [](auto& c) {
         c.Settings.StacksDir.clear();
         c.Settings.TemplatesDir.clear();
       },
       "settings.stacks_dir is required"},
      {"zones", [](auto& c) { c.Settings.Zones.clear(); }, "settings.zones is required"},
      {"display name", [](auto& c) { c.Settings.Zones["low"].DisplayName.clear(); }, "zone low: display_name is required"},
      {"leverage zero", [](auto& c) { c.Settings.Zones["low"].Leverage = 0; }, "zone low: leverage must be positive"},
      {"leverage negative", [](auto& c) { c.Settings.Zones["low"].Leverage = -1.5; },
       "zone low: leverage must be positive"},
      {"timeframes", [](auto& c) { c.Settings.Zones["low"].Timeframes.clear(); }, "zone low: timeframes is required"},
      {"zone checks before users",
       [](auto& c) {
         c.Settings.Zones["low"].Timeframes.clear();
         c.Users[0].ID.clear();
       },
       "zone low: timeframes is required"},
      {"id", [](auto& c) { c.Users.push_back({"", "X", {"k", "s"}}); }, "user[1]: id is required"},
      {"duplicate id", [](auto& c) { c.Users.push_back({"a", "X", {"k", "s"}}); }, "user[1]: duplicate id 'a'"},
      {"user display name", [](auto& c) { c.Users[0].DisplayName.clear(); }, "user a: display_name is required"},
      {"exchange key", [](auto& c) { c.Users[0].Exchange.Key.clear(); }, "user a: exchange.key is required"},
      {"exchange secret", [](auto& c) { c.Users[0].Exchange.Secret.clear(); }, "user a: exchange.secret is required"},
      {"first user's checks before the second's",
       [](auto& c) {
         c.Users[0].Exchange.Secret.clear();
         c.Users.push_back({"", "", {}});
       },
       "user a: exchange.secret is required"},
  };
  for (const auto& c : cases) {
    auto cfg = valid();
    c.change(cfg);
    auto st = validateUsersConfig(cfg);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

// Leverage 0 reaches validation through the top-level zones merge, so the load fails with the
// validation prefix even with a default-constructed sink.
TEST(UsersConfig, ZeroLeverageInTheFileFailsTheLoad) {
  TempDir tmp;
  EnvGuard env(kConfigDirEnv, tmp.path().c_str());
  tmp.Write("users.yaml",
            "settings: {stacks_dir: /s, templates_dir: /t}\n"
            "zones:\n  flat: {display_name: F, leverage: 0, timeframes: [1h]}\n");
  auto r = LoadUsersConfig({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "配置校验失败: zone flat: leverage must be positive");
}

TEST(UsersConfig, RandomSecretHex) {
  // A non-positive count falls back to 64 characters; otherwise n bytes give 2n characters, so 5
  // gives 10. Two 32-byte draws are expected to differ.
  EXPECT_EQ(generateRandomSecretHex(0).size(), 64u);
  EXPECT_EQ(generateRandomSecretHex(-3).size(), 64u);
  std::string five = generateRandomSecretHex(5);
  EXPECT_EQ(five.size(), 10u);
  EXPECT_TRUE(isLowerHex(five));
  EXPECT_NE(generateRandomSecretHex(32), generateRandomSecretHex(32));
}

}  // namespace
}  // namespace morvik::config
