/*
 * Tests LoadBotsConfig, which reads inventory YAML files from a base directory and the working
 * directory, merges their bot entries and rebuilds the fleet in a RecordingBotsState that logs
 * each lock and mutation as an event. LoaderTest points kConfigDirEnv at a fresh base directory,
 * unsets kTemplateDirEnv and moves into a new working directory; guards undo all three at
 * teardown. Bot paths resolve against the config directory held in state, pairs come from each
 * bot's config.json, and the monitor URL supplies the port. The last tests run the whitelist rules
 * on both the streaming reader and the decoded nlohmann::json form.
 */
#include "config/bots_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "config/fake_bots_state.h"
#include "config/paths.h"
#include "support/test_support.h"
#include "sys/fs.h"

namespace morvik::config {
namespace {

using testing::CwdGuard;
using testing::EnvGuard;
using testing::RecordingBotsState;
using testing::TempDir;

// A config.json laid out as Freqtrade writes them: the whitelist inside "exchange", a
// one-line blacklist after it, pairlists and nested objects around.
std::string freqtradeConfig(const std::vector<std::string>& pairs) {
  // A comma follows every item but the last, so the output stays strict JSON, even for an empty
  // list.
  std::string list;
  for (size_t i = 0; i < pairs.size(); ++i) {
    list += "            \"" + pairs[i] + "\"" + (i + 1 < pairs.size() ? ",\n" : "\n");
  }
  // Decoy whitelists sit in ccxt_async_config and at the top level; only exchange.pair_whitelist
  // may be returned, since an exchange object holding that key hides the top-level list.
  return "{\n"
         "    \"max_open_trades\": 3,\n"
         "    \"stake_currency\": \"USDT\",\n"
         "    \"stake_amount\": 100,\n"
         "    \"dry_run\": true,\n"
         "    \"dry_run_wallet\": 1000,\n"
         "    \"timeframe\": \"5m\",\n"
         "    \"trading_mode\": \"futures\",\n"
         "    \"margin_mode\": \"isolated\",\n"
         "    \"minimal_roi\": {\"0\": 0.04, \"20\": 0.02},\n"
         "    \"stoploss\": -0.10,\n"
         "    \"entry_pricing\": {\"price_side\": \"same\", \"use_order_book\": true, \"order_book_top\": 1},\n"
         "    \"exchange\": {\n"
         "        \"name\": \"binance\",\n"
         "        \"key\": \"\",\n"
         "        \"secret\": \"\",\n"
         "        \"ccxt_config\": {},\n"
         "        \"ccxt_async_config\": {\"pair_whitelist\": [\"DECOY/USDT\"]},\n"
         "        \"pair_whitelist\": [\n" +
         list +
         "        ],\n"
         "        \"pair_blacklist\": [\"BNB/.*\"]\n"
         "    },\n"
         "    \"pairlists\": [{\"method\": \"StaticPairList\"}],\n"
         "    \"pair_whitelist\": [\"TOP/LEVEL\"],\n"
         "    \"api_server\": {\"enabled\": true, \"listen_ip_address\": \"0.0.0.0\", \"listen_port\": 8080},\n"
         "    \"bot_name\": \"freqtrade\",\n"
         "    \"initial_state\": \"running\"\n"
         "}\n";
}

// Working directory <tmp>/w, base directory <tmp>/cfg, nothing else configured.
class LoaderTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so cfgDir_ has its value before cfgEnv_ exports it,
  // and cwdDir_ exists before cwd_ moves into it.
  LoaderTest()
      : cfgDir_(tmp_.Join("cfg")),
        cfgEnv_(kConfigDirEnv, cfgDir_.c_str()),
        cwdDir_(makeDir(tmp_.Join("w"))),
        cwd_(cwdDir_) {
    std::filesystem::create_directories(cfgDir_);
  }
  // Returns its argument so the directory is created inside the initializer list, before cwd_ is
  // built.
  static std::string makeDir(const std::string& p) {
    std::filesystem::create_directories(p);
    return p;
  }
  // Each line the loader logs is stored whole, trailing newline included, which logged then
  // matches exactly.
  sys::Result<models::BotsConfig> load() {
    return LoadBotsConfig(&state_, [this](std::string_view line) { log_.emplace_back(line); });
  }
  bool logged(const std::string& line) const { return std::find(log_.begin(), log_.end(), line) != log_.end(); }
  std::string logText() const {
    std::string all;
    for (const auto& l : log_) all += l;
    return all;
  }

  // Declared first and so destroyed last, after cwd_ has left the directory and the env guards
  // have restored their variables.
  TempDir tmp_;
  std::string cfgDir_;
  EnvGuard cfgEnv_;
  EnvGuard tplEnv_{kTemplateDirEnv, nullptr};
  std::string cwdDir_;
  CwdGuard cwd_;
  RecordingBotsState state_;
  std::vector<std::string> log_;
};

TEST_F(LoaderTest, BuildsEveryBotRecordFromAnInventoryFile) {
  tmp_.Write("cfg/bots/alpha/user_data/config.json", freqtradeConfig({"BTC/USDT:USDT", "ETH/USDT:USDT"}));
  tmp_.Write("cfg/bots/alpha/compose.yaml", "services: {}\n");
  tmp_.Write("cfg/bots-long.yaml",
             "# fleet\n"
             "bots:\n"
             "  - path: bots/alpha/user_data/config.json\n"
             "    alias: alpha\n"
             "    group: 多头\n"
             "    composePath: bots/alpha\n"
             "    monitorUrl: 127.0.0.1:8081\n"
             "    direction: long   # unknown keys are ignored\n"
             "  - path: /nowhere/config.json\n"
             "    alias: beta\n"
             "    group: g2\n");

  auto cfg = load();
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_TRUE(state_.violations.empty()) << state_.violations.front();
  EXPECT_FALSE(cfg->Auth);
  ASSERT_EQ(cfg->Bots.size(), 2u);
  EXPECT_EQ(cfg->Bots[0].Path, "bots/alpha/user_data/config.json");  // entries as read
  EXPECT_EQ(cfg->Bots[0].MonitorURL, "127.0.0.1:8081");

  const std::string file = cfgDir_ + "/bots-long.yaml";
  ASSERT_EQ(state_.bots.count("alpha"), 1u);
  const models::Bot& a = *state_.bots["alpha"];
  EXPECT_EQ(a.Path, cfgDir_ + "/bots/alpha/user_data/config.json");
  EXPECT_EQ(a.Alias, "alpha");
  EXPECT_EQ(a.Group, "多头");
  EXPECT_EQ(a.ComposePath, cfgDir_ + "/bots/alpha/compose.yaml");
  EXPECT_TRUE(a.HasDocker);
  EXPECT_EQ(a.Pairs, (std::vector<std::string>{"BTC/USDT:USDT", "ETH/USDT:USDT"}));
  EXPECT_EQ(a.PairCount, 2);
  EXPECT_EQ(a.DockerStatus, "unknown");
  EXPECT_EQ(a.MonitorURL, "http://127.0.0.1:8081");
  EXPECT_EQ(a.MonitorStatus, "unknown");
  EXPECT_TRUE(a.HasMonitor);
  EXPECT_FALSE(a.NeedsRestart);
  EXPECT_EQ(a.Port, 8081);
  EXPECT_EQ(a.SourceFile, file);

  // A bot whose config.json is missing is still registered, with no pairs and no monitor.
  const models::Bot& b = *state_.bots["beta"];
  EXPECT_TRUE(b.Pairs.empty());
  EXPECT_EQ(b.PairCount, 0);
  EXPECT_EQ(b.ComposePath, "");
  EXPECT_FALSE(b.HasDocker);
  EXPECT_EQ(b.MonitorURL, "");
  EXPECT_FALSE(b.HasMonitor);
  EXPECT_EQ(b.Port, 0);
  EXPECT_TRUE(logged("[load-config] alias=beta path=/nowhere/config.json error=open /nowhere/config.json: "
                     "no such file or directory\n"))
      << logText();

  EXPECT_EQ(state_.order, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(state_.configDir, cfgDir_);
  EXPECT_EQ(state_.botsConfigPath, file);
  EXPECT_EQ(state_.generatedPath, "");
  EXPECT_FALSE(state_.generatedOnBoot);
  EXPECT_TRUE(logged("[config:load] processing file=" + file + "\n"));
  // Reset under its own lock, then one lock per file around its bots.
  EXPECT_EQ(state_.events, (std::vector<std::string>{"Lock", "BotsMapReset", "Unlock", "Lock", "AddBot alpha",
                                                     "AppendAlias alpha", "AddBot beta", "AppendAlias beta",
                                                     "Unlock"}));
}

// Files load from the base directory first, then the working directory; unparsable and unreadable
// files are logged and skipped. The first file that parses fixes configDir and botsConfigPath, so
// the working directory's entries resolve against cfgDir_.
TEST_F(LoaderTest, FilesMergeInDiscoveryOrderAgainstTheFirstParsedDirectory) {
  tmp_.Write("cfg/bots-a.yaml", "bots:\n  - {alias: a1, path: p/a1.json}\n");
  tmp_.Write("cfg/bots-b.yaml", "bots: [\n");  // unparsable
  tmp_.Write("w/bots-c.yaml",
             "auth:\n  secret: from-c\nbots:\n  - {alias: c1, path: p/c1.json}\n  - {alias: a1, path: p/dup.json}\n");
  tmp_.Write("w/bots-d.yaml", "auth:\n  secret: from-d\n");
  std::filesystem::create_directories(tmp_.Join("w/bots-e.yaml"));  // unreadable: a directory
  tmp_.Write("cfg/p/c1.json", R"({"pair_whitelist": ["SOL/USDT"]})");

  auto cfg = load();
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_TRUE(state_.violations.empty());
  ASSERT_TRUE(cfg->Auth);
  EXPECT_EQ(cfg->Auth->Secret, "from-c");  // the first file with a login section wins
  ASSERT_EQ(cfg->Bots.size(), 3u);

  // The second directory's entries resolve against the first parsed file's directory.
  EXPECT_EQ(state_.bots["c1"]->Path, cfgDir_ + "/p/c1.json");
  EXPECT_EQ(state_.bots["c1"]->Pairs, std::vector<std::string>{"SOL/USDT"});
  EXPECT_EQ(state_.bots["c1"]->SourceFile, cwdDir_ + "/bots-c.yaml");
  // A repeated alias: the later record wins, the order lists it twice.
  EXPECT_EQ(state_.bots["a1"]->Path, cfgDir_ + "/p/dup.json");
  // order gets one entry per record read, while the map keeps only the last record for an alias.
  EXPECT_EQ(state_.order, (std::vector<std::string>{"a1", "c1", "a1"}));
  EXPECT_EQ(state_.configDir, cfgDir_);
  EXPECT_EQ(state_.botsConfigPath, cfgDir_ + "/bots-a.yaml");

  std::string all = logText();
  EXPECT_NE(all.find("[config:load] error parsing " + cfgDir_ + "/bots-b.yaml: yaml: "), std::string::npos) << all;
  EXPECT_NE(all.find("[config:load] error reading " + cwdDir_ + "/bots-e.yaml: read " + cwdDir_ +
                     "/bots-e.yaml: is a directory\n"),
            std::string::npos)
      << all;
  // Every file is announced, in order.
  std::vector<std::string> announced;
  for (const auto& l : log_) {
    if (l.rfind("[config:load] processing file=", 0) == 0) announced.push_back(l);
  }
  // Five announcements mean even the failing files are announced before they are read.
  EXPECT_EQ(announced.size(), 5u);
  EXPECT_EQ(announced[1], "[config:load] processing file=" + cfgDir_ + "/bots-b.yaml\n");
}

// bots-a.yaml fails because bots is a map, so configDir and botsConfigPath come from bots-z.yaml,
// the first file that parses, even though it holds no bots.
TEST_F(LoaderTest, UnparsableFirstFileDoesNotBecomeTheConfigDirectory) {
  tmp_.Write("cfg/bots-a.yaml", "bots: {alias: x}\n");  // wrong type for bots
  tmp_.Write("w/bots-z.yaml", "bots:\n");                // comments-only style, no bots
  auto cfg = load();
  ASSERT_TRUE(cfg.ok());
  EXPECT_TRUE(cfg->Bots.empty());
  EXPECT_EQ(state_.configDir, cwdDir_);
  EXPECT_EQ(state_.botsConfigPath, cwdDir_ + "/bots-z.yaml");
}

// Reloading resets the map, so flags and statuses set on old records disappear and new records
// start as unknown. Relative paths resolve against the configDir already in state, not against the
// file's own directory.
TEST_F(LoaderTest, ConfigDirectorySurvivesReloadsAndFleetIsRebuilt) {
  tmp_.Write("cfg/bots-a.yaml", "bots:\n  - {alias: one, path: one.json}\n");
  ASSERT_TRUE(load().ok());
  state_.bots["one"]->NeedsRestart = true;
  state_.bots["one"]->DockerStatus = "running";

  tmp_.Write("cfg/bots-a.yaml", "bots:\n  - {alias: two, path: two.json}\n");
  state_.configDir = "/elsewhere";  // set once, kept across loads
  state_.events.clear();
  ASSERT_TRUE(load().ok());
  EXPECT_EQ(state_.bots.count("one"), 0u);
  EXPECT_EQ(state_.bots["two"]->Path, "/elsewhere/two.json");
  EXPECT_EQ(state_.bots["two"]->DockerStatus, "unknown");
  EXPECT_EQ(state_.order, std::vector<std::string>{"two"});
  EXPECT_EQ(state_.events.front(), "Lock");
  EXPECT_EQ(state_.events[1], "BotsMapReset");
}

// compose_path and monitor_url only fill a camelCase key that is missing or empty. An explicit
// https scheme is kept, and Port comes from the URL in every case.
TEST_F(LoaderTest, LegacyKeysApplyOnlyWhenTheCamelCaseKeyIsEmpty) {
  tmp_.Write("cfg/s1/compose.yml", "");
  tmp_.Write("cfg/s2/compose.yml", "");
  tmp_.Write("cfg/bots-a.yaml",
             "bots:\n"
             "  - {alias: legacy, compose_path: s1, monitor_url: 'localhost:9001'}\n"
             "  - {alias: both, composePath: s2, compose_path: s1, monitorUrl: 'https://h:9002', monitor_url: 'x:1'}\n"
             "  - {alias: emptyNew, composePath: '', compose_path: s1, monitorUrl: '', monitor_url: 'h:9003'}\n");
  ASSERT_TRUE(load().ok());
  struct Want {
    std::string alias, compose, url;
    int port;
  };
  const Want wants[] = {
      {"legacy", cfgDir_ + "/s1/compose.yml", "http://localhost:9001", 9001},
      {"both", cfgDir_ + "/s2/compose.yml", "https://h:9002", 9002},
      {"emptyNew", cfgDir_ + "/s1/compose.yml", "http://h:9003", 9003},
  };
  for (const auto& w : wants) {
    ASSERT_EQ(state_.bots.count(w.alias), 1u) << w.alias;
    const auto& b = *state_.bots[w.alias];
    EXPECT_EQ(b.ComposePath, w.compose) << w.alias;
    EXPECT_EQ(b.MonitorURL, w.url) << w.alias;
    EXPECT_EQ(b.Port, w.port) << w.alias;
  }
}

// This EnvGuard overrides cfgEnv_ with a directory that does not exist. With no inventory
// anywhere, the loader logs the missing-config diagnostic, writes the starter files and loads
// them, so bots-short.yaml is processed too. The next load finds the files and clears
// generatedOnBoot.
TEST_F(LoaderTest, FirstRunWritesStarterFilesAndFlagsTheLoad) {
  EnvGuard fresh(kConfigDirEnv, tmp_.Join("fresh/cfg").c_str());
  auto cfg = load();
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_TRUE(cfg->Bots.empty());
  const std::string dir = tmp_.Join("fresh/cfg");
  EXPECT_EQ(log_.front(), "[diag:config-missing] status=resolve_failed action=create_default error=no config files found\n");
  EXPECT_TRUE(state_.generatedOnBoot);
  EXPECT_EQ(state_.generatedPath, dir + "/bots-long.yaml");
  EXPECT_EQ(state_.botsConfigPath, dir + "/bots-long.yaml");
  EXPECT_EQ(state_.configDir, dir);
  EXPECT_TRUE(logged("[config:load] processing file=" + dir + "/bots-short.yaml\n"));
  EXPECT_EQ(tmp_.Read("fresh/cfg/bots-long.yaml"), kBotsLongStarter);
  EXPECT_TRUE(state_.violations.empty());

  // The next ordinary load finds the files and clears the flag.
  log_.clear();
  ASSERT_TRUE(load().ok());
  EXPECT_FALSE(state_.generatedOnBoot);
  EXPECT_FALSE(logged("[diag:config-missing] status=resolve_failed action=create_default error=no config files found\n"));
}

// The parent of the config directory is a regular file, so creating it fails; the error comes back
// after exactly two log lines, with no state event and no lock taken.
TEST_F(LoaderTest, StarterFailureLeavesTheFleetAlone) {
  tmp_.Write("w/blocker", "");
  EnvGuard blocked(kConfigDirEnv, tmp_.Join("w/blocker/cfg").c_str());
  auto cfg = load();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Message().rfind("cannot create config directory ", 0), 0u);
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[1], "[diag:config-default] status=failed error=" + cfg.error().Message() + "\n");
  EXPECT_TRUE(state_.events.empty());
  EXPECT_FALSE(state_.generatedOnBoot);
}

// A null state manager is refused before any file is read.
TEST(Loader, AbsentStateFails) {
  auto cfg = LoadBotsConfig(nullptr, {});
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Message(), "state manager is nil");
}

// The whitelist rules, checked on the streaming reader used by the loader and on the
// decoded-object form, which must agree.
TEST(PairWhitelist, RulesOnBothReaders) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    const char* json;
    V want;
  };
  // An exchange object holding pair_whitelist decides the result even when the value is text or
  // null, which yields no pairs; only an exchange without that key, or one that is not an object,
  // falls back to the top-level list. Lists keep only their strings, unchanged apart from JSON
  // unescaping. A repeated key takes its last value, and nested objects elsewhere are never
  // searched.
  const Case cases[] = {
      {"exchange list, non-text skipped", R"({"exchange": {"pair_whitelist": ["BTC/USDT", 5, "ETH/USDT"]}})",
       V{"BTC/USDT", "ETH/USDT"}},
      {"exchange without key falls back", R"({"exchange": {"name": "x"}, "pair_whitelist": ["A/B"]})", V{"A/B"}},
      {"exchange text hides top level", R"({"exchange": {"pair_whitelist": "BTC/USDT"}, "pair_whitelist": ["A/B"]})",
       V{}},
      {"exchange null hides top level", R"({"pair_whitelist": ["A/B"], "exchange": {"pair_whitelist": null}})", V{}},
      {"exchange not an object", R"({"exchange": ["pair_whitelist"], "pair_whitelist": ["A/B"]})", V{"A/B"}},
      {"exchange null", R"({"exchange": null, "pair_whitelist": ["A/B"]})", V{"A/B"}},
      {"nothing", R"({"stake_amount": 10})", V{}},
      {"top level not a list", R"({"pair_whitelist": {"a": "b"}})", V{}},
      {"kept as written", R"({"pair_whitelist": [" btc/usdt ", "", "X\u002fY", null, true, {"a": "C/D"}, ["E/F"]]})",
       V{" btc/usdt ", "", "X/Y"}},
      {"nested decoys ignored", R"({"a": {"exchange": {"pair_whitelist": ["N/O"]}}, "exchange": {"x": {"pair_whitelist": ["P/Q"]}}})",
       V{}},
      {"last duplicate key wins", R"({"exchange": {"pair_whitelist": ["A/B"], "pair_whitelist": ["C/D"]}})", V{"C/D"}},
      {"later exchange replaces earlier", R"({"exchange": {"pair_whitelist": ["A/B"]}, "exchange": 1, "pair_whitelist": ["T/T"]})",
       V{"T/T"}},
      {"later exchange object without list", R"({"exchange": {"pair_whitelist": ["A/B"]}, "exchange": {}})", V{}},
      {"empty list", R"({"exchange": {"pair_whitelist": []}, "pair_whitelist": ["A/B"]})", V{}},
  };
  // Both readers must agree case by case; the decoded form receives an already parsed object, so
  // syntax errors reach only the streaming reader.
  for (const auto& c : cases) {
    auto streamed = pairsFromJSONText(c.json);
    ASSERT_TRUE(streamed.ok()) << c.name << ": " << streamed.error().Message();
    EXPECT_EQ(*streamed, c.want) << c.name;
    EXPECT_EQ(extractPairWhitelist(nlohmann::json::parse(c.json)), c.want) << c.name;
  }
}

// Anything but one complete JSON object in strict syntax is refused with a message: empty text, a
// non-object top level, trailing commas or text, single quotes and comments.
TEST(PairWhitelist, DecodingFailures) {
  const char* bad[] = {"", "   ", "[\"BTC/USDT\"]", "\"text\"", "42", "null", "{\"pair_whitelist\": [\"A\",]}",
                       "{\"a\": 1} trailing", "{\"a\": 1", "{'a': 1}", "{\"a\": 1} // note"};
  for (const char* text : bad) {
    auto r = pairsFromJSONText(text);
    EXPECT_FALSE(r.ok()) << "accepted: " << text;
    if (!r.ok()) {
      EXPECT_FALSE(r.error().Message().empty());
    }
  }
  // A top-level array gives a fixed message that names the kind of value found.
  auto arr = pairsFromJSONText("[1]");
  ASSERT_FALSE(arr.ok());
  EXPECT_EQ(arr.error().Message(), "json: cannot unmarshal array into an object");
}

// A missing file keeps an error that sys::Is recognises as not-exist, not just a message.
TEST(PairWhitelist, LoadsFromFile) {
  TempDir tmp;
  std::string p = tmp.Write("config.json", freqtradeConfig({"BTC/USDT:USDT", "SOL/USDT:USDT", "XRP/USDT:USDT"}));
  auto pairs = loadPairsFromJSON(p);
  ASSERT_TRUE(pairs.ok()) << pairs.error().Message();
  EXPECT_EQ(*pairs, (std::vector<std::string>{"BTC/USDT:USDT", "SOL/USDT:USDT", "XRP/USDT:USDT"}));
  auto missing = loadPairsFromJSON(tmp.Join("nope.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(sys::Is(missing.error(), sys::kErrNotExist));
}

}  // namespace
}  // namespace morvik::config
