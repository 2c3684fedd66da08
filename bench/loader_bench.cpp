// Inventory loader against an inventory of 1,000 bots, each with a Freqtrade config.json of
// 4-8 KB, next to the bare cost of reading and JSON-parsing the same config files. The
// loader should stay within 1.3x of the bare cost.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/bots_loader.h"
#include "config/paths.h"
#include "state/manager.h"
#include "sys/fs.h"

namespace {

using namespace morvik;

// The fleet size every check and counter relies on: BM_LoadBotsConfig fails unless the loader both
// returns and registers exactly this many bots, and both benchmarks report iterations times this
// value as items processed.
constexpr int kBots = 1000;

// The state manager seen through the loader's interface, as the service wires it.
class ManagerState : public config::BotsState {
 public:
  // Each override forwards its call unchanged to the embedded manager m, so the loader drives a
  // real state::Manager.
  void AddBot(const std::string& a, std::shared_ptr<models::Bot> b) override { m.AddBot(a, std::move(b)); }
  void AppendAlias(const std::string& a) override { m.AppendAlias(a); }
  void BotsMapReset() override { m.BotsMapReset(); }
  std::string ConfigDirVal() const override { return m.ConfigDirVal(); }
  void Lock() override { m.Lock(); }
  void RLock() override { m.RLock(); }
  void RUnlock() override { m.RUnlock(); }
  void SetBotsConfigPath(const std::string& p) override { m.SetBotsConfigPath(p); }
  void SetConfigDir(const std::string& d) override { m.SetConfigDir(d); }
  void SetConfigGeneratedOnBoot(bool g) override { m.SetConfigGeneratedOnBoot(g); }
  void SetGeneratedConfigPath(const std::string& p) override { m.SetGeneratedConfigPath(p); }
  void Unlock() override { m.Unlock(); }
  // Public so BM_LoadBotsConfig can count what was registered through state.m.BotsMap(); a new
  // ManagerState per iteration makes each load start from an empty manager.
  state::Manager m;
};

// Pair names cycle through the 20 bases and gain a numeric suffix from the second round on: i=0
// gives "BTC/USDT:USDT", i=20 gives "BTC1/USDT:USDT", i=45 gives kBases[5] with suffix 2,
// "ADA2/USDT:USDT".
std::string freqtradeConfig(int bot, std::mt19937& rng) {
  static const char* kBases[] = {"BTC", "ETH", "SOL", "XRP", "DOGE", "ADA", "AVAX", "LINK", "DOT", "TRX",
                                 "LTC", "BCH", "NEAR", "ATOM", "FIL", "APT", "ARB", "OP", "INJ", "SUI"};
  // Inclusive range, so each file has 70 to 190 whitelist entries, which is what spreads the file
  // sizes recorded in minBytes and maxBytes.
  int pairs = std::uniform_int_distribution<int>(70, 190)(rng);
  std::string list;
  // Every entry but the last gets a trailing comma, so the array stays valid JSON.
  for (int i = 0; i < pairs; ++i) {
    list += fmt::format("            \"{}{}/USDT:USDT\"{}\n", kBases[i % 20], i / 20 ? std::to_string(i / 20) : "",
                        i + 1 < pairs ? "," : "");
  }
  // Doubled braces are literal braces for fmt. {0} is 3 + bot % 5 and {1} is 50 + bot % 200 (bot
  // 12 gives 5 and 62), {2} is the pair list, {3} is a fresh rng() draw printed as 64 zero-padded
  // hex digits, and {4} is the bot index, used several times.
  return fmt::format(R"({{
    "max_open_trades": {0},
    "stake_currency": "USDT",
    "stake_amount": {1},
    "tradable_balance_ratio": 0.99,
    "fiat_display_currency": "USD",
    "dry_run": true,
    "dry_run_wallet": 1000,
    "cancel_open_orders_on_exit": false,
    "timeframe": "5m",
    "trading_mode": "futures",
    "margin_mode": "isolated",
    "unfilledtimeout": {{"entry": 10, "exit": 10, "exit_timeout_count": 0, "unit": "minutes"}},
    "entry_pricing": {{
        "price_side": "same",
        "use_order_book": true,
        "order_book_top": 1,
        "price_last_balance": 0.0,
        "check_depth_of_market": {{"enabled": false, "bids_to_ask_delta": 1}}
    }},
    "exit_pricing": {{"price_side": "same", "use_order_book": true, "order_book_top": 1}},
    "order_types": {{
        "entry": "limit",
        "exit": "limit",
        "emergency_exit": "market",
        "force_exit": "market",
        "force_entry": "market",
        "stoploss": "market",
        "stoploss_on_exchange": false,
        "stoploss_on_exchange_interval": 60
    }},
    "exchange": {{
        "name": "binance",
        "key": "",
        "secret": "",
        "ccxt_config": {{}},
        "ccxt_async_config": {{}},
        "pair_whitelist": [
{2}        ],
        "pair_blacklist": ["BNB/.*"]
    }},
    "pairlists": [{{"method": "StaticPairList"}}],
    "telegram": {{"enabled": false, "token": "", "chat_id": ""}},
    "api_server": {{
        "enabled": true,
        "listen_ip_address": "0.0.0.0",
        "listen_port": 8080,
        "verbosity": "error",
        "enable_openapi": false,
        "jwt_secret_key": "{3:064x}",
        "ws_token": "token-{4}",
        "CORS_origins": [],
        "username": "freqtrader",
        "password": "change-me"
    }},
    "bot_name": "bot-{4}",
    "db_url": "mysql+pymysql://bot_{4}:pw@host.docker.internal:3306/bot_{4}",
    "initial_state": "running",
    "force_entry_enable": false,
    "internals": {{"process_throttle_secs": 5}}
}}
)",
                     3 + bot % 5, 50 + bot % 200, list, rng(), bot);
}

// Builds the inventory once: per bot a stack directory holding user_data/config.json and
// compose.yaml, plus two inventory YAML files under root/cfg that split the bots by index parity.
struct Fixture {
  std::string root;
  std::vector<std::string> configs;
  size_t minBytes = SIZE_MAX, maxBytes = 0;

  Fixture() {
    // mkdtemp rewrites the XXXXXX in place and creates the directory, so the template must be a
    // writable array rather than a string literal.
    char tmpl[] = "/tmp/morvik-loader-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    // A fixed seed makes every run generate the same files and sizes, so timings stay comparable
    // between runs.
    std::mt19937 rng(7);
    std::string longYaml = "bots:\n", shortYaml = "bots:\n";
    for (int i = 0; i < kBots; ++i) {
      // For i=37 this gives "acct3-z7-short-5m"; odd indexes go to bots-short.yaml and even ones
      // to bots-long.yaml, 500 each.
      std::string name = fmt::format("acct{}-z{}-{}-5m", i / 10, i % 10, i % 2 ? "short" : "long");
      std::string dir = root + "/stacks/" + name;
      std::filesystem::create_directories(dir + "/user_data");
      std::string cfg = dir + "/user_data/config.json";
      std::string text = freqtradeConfig(i, rng);
      minBytes = std::min(minBytes, text.size());
      maxBytes = std::max(maxBytes, text.size());
      (void)sys::WriteFile(cfg, text);
      (void)sys::WriteFile(dir + "/compose.yaml", "services:\n  bot: {}\n");
      // Paths are kept in creation order so BM_ReadAndParseOnly reads exactly the files the loader
      // reads.
      configs.push_back(cfg);
      (i % 2 ? shortYaml : longYaml) += fmt::format(
          "- path: {}\n  alias: {}\n  group: acct{}-区{}\n  composePath: {}/compose.yaml\n"
          "  monitorUrl: http://127.0.0.1:{}\n",
          cfg, name, i / 10, i % 3, dir, 18000 + i);
    }
    std::filesystem::create_directories(root + "/cfg");
    (void)sys::WriteFile(root + "/cfg/bots-long.yaml", longYaml);
    (void)sys::WriteFile(root + "/cfg/bots-short.yaml", shortYaml);
    ::setenv(config::kConfigDirEnv, (root + "/cfg").c_str(), 1);
    // The working directory is changed for the rest of the process; the destructor removes root
    // but does not restore it.
    std::filesystem::current_path(root + "/cfg");
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

// A function-local static: built on the first call, shared by both benchmarks, destroyed at exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_LoadBotsConfig(benchmark::State& st) {
  // Called before the timed loop so the one-time setup is not counted in this benchmark's time.
  fixture();
  for (auto _ : st) {
    ManagerState state;
    auto cfg = config::LoadBotsConfig(&state, {});
    // On any mismatch the run is marked failed and the loop stops.
    if (!cfg.ok() || cfg->Bots.size() != kBots || state.m.BotsMap().size() != kBots) {
      st.SkipWithError("loader did not load every bot");
      break;
    }
    benchmark::DoNotOptimize(cfg);
  }
  st.SetItemsProcessed(st.iterations() * kBots);
}

void BM_ReadAndParseOnly(benchmark::State& st) {
  const auto& f = fixture();
  size_t bytes = 0;
  for (auto _ : st) {
    // Reset each iteration, so after the loop bytes holds the total of one full pass, used for the
    // average below.
    bytes = 0;
    for (const auto& p : f.configs) {
      auto text = sys::ReadFile(p);
      bytes += text->size();
      auto doc = nlohmann::json::parse(*text);
      benchmark::DoNotOptimize(doc);
    }
  }
  st.SetItemsProcessed(st.iterations() * kBots);
  st.counters["avg_config_bytes"] = static_cast<double>(bytes) / kBots;
  st.counters["min_config_bytes"] = static_cast<double>(f.minBytes);
  st.counters["max_config_bytes"] = static_cast<double>(f.maxBytes);
}

BENCHMARK(BM_ReadAndParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadBotsConfig)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
