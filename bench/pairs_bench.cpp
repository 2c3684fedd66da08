// Cost of a batch pair edit: 5 pairs added to 200 bots that each have their own
// config.json, through the batch-add endpoint inside the process (one task per alias,
// per-file lock, whitelist rewrite, temporary file + fsync + rename per change), plus the
// rewrite of one file's text alone to separate CPU from file-system work.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "app/bots_pairs_http.h"
#include "app/runtime_refs.h"
#include "bench/null_writer.h"
#include "net/http.h"
#include "pairs/pair_editor.h"
#include "pairs/whitelist_writer.h"
#include "utils/diag.h"

namespace {

using namespace morvik;

// Each iteration adds kBatchPairs.size() pairs to each of these bots, 200 × 5 = 1000 additions
// counted in files_written_per_s.
constexpr int kBots = 200;
// Used only for its size in the written counter; the request body sends the pairs in short and
// mixed forms instead.
const std::vector<std::string> kBatchPairs = {"BTC/USDT:USDT", "ETH/USDT:USDT", "SOL/USDT:USDT", "XRP/USDT:USDT",
                                              "DOGE/USDT:USDT"};

// A futures bot's config.json of about 2.4 KB with a 20-pair whitelist inside "exchange".
std::string botConfig(const std::vector<std::string>& whitelist) {
  std::string s =
      "{\n    \"max_open_trades\": 5,\n    \"stake_currency\": \"USDT\",\n    \"stake_amount\": 200,\n"
      "    \"tradable_balance_ratio\": 0.99,\n    \"fiat_display_currency\": \"USD\",\n    \"dry_run\": true,\n"
      "    \"dry_run_wallet\": 1000,\n    \"cancel_open_orders_on_exit\": false,\n"
      "    \"trading_mode\": \"futures\",\n    \"margin_mode\": \"isolated\",\n    \"timeframe\": \"15m\",\n"
      "    \"unfilledtimeout\": {\n        \"entry\": 10,\n        \"exit\": 10,\n        \"exit_timeout_count\": 0,\n"
      "        \"unit\": \"minutes\"\n    },\n    \"entry_pricing\": {\n        \"price_side\": \"same\",\n"
      "        \"use_order_book\": true,\n        \"order_book_top\": 1,\n        \"price_last_balance\": 0.0,\n"
      "        \"check_depth_of_market\": {\n            \"enabled\": false,\n            \"bids_to_ask_delta\": 1\n"
      "        }\n    },\n    \"exit_pricing\": {\n        \"price_side\": \"same\",\n        \"use_order_book\": true,\n"
      "        \"order_book_top\": 1\n    },\n    \"exchange\": {\n        \"name\": \"binance\",\n"
      "        \"key\": \"\",\n        \"secret\": \"\",\n        \"ccxt_config\": {},\n        \"ccxt_async_config\": {},\n"
      "        \"pair_whitelist\": [\n";
  // One entry per line, with a comma after every entry but the last, so the array stays valid
  // JSON.
  for (size_t i = 0; i < whitelist.size(); ++i) {
    s += "            \"" + whitelist[i] + "\"" + (i + 1 < whitelist.size() ? ",\n" : "\n");
  }
  s += "        ],\n        \"pair_blacklist\": [\n            \"BNB/.*\"\n        ]\n    },\n"
       "    \"pairlists\": [\n        {\n            \"method\": \"StaticPairList\"\n        }\n    ],\n"
       "    \"telegram\": {\n        \"enabled\": false,\n        \"token\": \"\",\n        \"chat_id\": \"\"\n    },\n"
       "    \"api_server\": {\n        \"enabled\": true,\n        \"listen_ip_address\": \"0.0.0.0\",\n"
       "        \"listen_port\": 8080,\n        \"verbosity\": \"error\",\n        \"enable_openapi\": false,\n"
       "        \"jwt_secret_key\": \"0123456789abcdef0123456789abcdef\",\n        \"CORS_origins\": [],\n"
       "        \"username\": \"freqtrader\",\n        \"password\": \"freqtrader\"\n    },\n"
       "    \"bot_name\": \"bench\",\n    \"initial_state\": \"running\",\n    \"force_entry_enable\": false,\n"
       "    \"internals\": {\n        \"process_throttle_secs\": 5\n    }\n}\n";
  return s;
}

// COIN0/USDT:USDT to COIN19/USDT:USDT; none equals any entry of kBatchPairs.
std::vector<std::string> basePairs() {
  std::vector<std::string> p;
  for (int i = 0; i < 20; ++i) p.push_back("COIN" + std::to_string(i) + "/USDT:USDT");
  return p;
}

using bench::NullWriter;

// 200 stacks on disk and a published fleet over them; Reset puts every file and record
// back to the 20-pair starting point.
struct Fleet {
  std::filesystem::path root;
  std::shared_ptr<state::Manager> mgr = std::make_shared<state::Manager>();
  std::vector<std::string> aliases;
  // The 20-pair text that Reset writes back into every config file.
  std::string original = botConfig(basePairs());

  Fleet() {
    // A random_device suffix keeps concurrent or leftover runs from sharing a directory.
    root = std::filesystem::temp_directory_path() /
           ("morvik-pairs-bench-" + std::to_string(std::random_device{}()));
    for (int i = 0; i < kBots; ++i) {
      // For i=45 this gives "user5-low-long-45".
      std::string alias = "user" + std::to_string(i % 20) + "-low-long-" + std::to_string(i);
      std::filesystem::create_directories(root / alias / "user_data");
      auto b = std::make_shared<models::Bot>();
      b->Alias = alias;
      b->Path = (root / alias / "user_data" / "config.json").string();
      b->ComposePath = (root / alias / "compose.yaml").string();
      b->HasDocker = true;
      mgr->AddBot(alias, b);
      mgr->AppendAlias(alias);
      aliases.push_back(alias);
    }
    // Reset writes each config file for the first time, so the files exist before setBotManager
    // makes this fleet the one the handlers read.
    Reset();
    app::setBotManager(std::make_shared<app::BotManager>(mgr));
  }
  ~Fleet() {
    // The global manager is cleared before its files are deleted.
    app::setBotManager(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  void Reset() {
    // The manager's mutex is held while pairs, NeedsRestart and the files are put back.
    std::unique_lock lk(mgr->Mutex());
    for (const auto& alias : aliases) {
      auto b = mgr->FindBot(alias);
      b->SetPairs(basePairs());
      b->NeedsRestart = false;
      // Truncates and rewrites the file with the original text.
      std::ofstream(b->Path, std::ios::binary | std::ios::trunc) << original;
    }
  }
};

// The endpoint as the router calls it: body decoding, cleaning, the 200 tasks, the summary.
void BM_BatchAdd5PairsTo200Bots(benchmark::State& state) {
  utils::SetLogQuiet(true);
  Fleet fleet;
  std::string body = "{\"aliases\":[";
  // The first alias gets no leading comma, giving ["user0-low-long-0","user1-low-long-1",...].
  for (size_t i = 0; i < fleet.aliases.size(); ++i) body += (i ? ",\"" : "\"") + fleet.aliases[i] + "\"";
  // Lowercase and partial pair forms, so the endpoint's pair cleaning is part of the measured
  // cost.
  body += "],\"pairs\":[\"btc\",\"ethusdt\",\"SOL/USDT\",\"xrp\",\"doge\"]}";
  int64_t written = 0;
  for (auto _ : state) {
    // The reset of 200 files and records is kept out of the measured time.
    state.PauseTiming();
    fleet.Reset();
    state.ResumeTiming();
    NullWriter w;
    net::Request r;
    r.method = "POST";
    r.path = r.rawPath = "/api/pairs/batch-add";
    r.body = body;
    app::handleBatchAddPairs(w, r);
    // Status is the first code passed to NullWriter::WriteHeader.
    if (w.Status() != 200) state.SkipWithError("batch add failed");
    written += kBots * static_cast<int64_t>(kBatchPairs.size());
  }
  // kIsRate divides the total additions by the measured time.
  state.counters["files_written_per_s"] = benchmark::Counter(static_cast<double>(written), benchmark::Counter::kIsRate);
  utils::SetLogQuiet(false);
}
// Real time is used because the work waits on per-bot tasks and file-system syncs that CPU time
// would not count.
BENCHMARK(BM_BatchAdd5PairsTo200Bots)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The text rewrite of one config alone (no file system).
void BM_RewriteWhitelistText(benchmark::State& state) {
  std::string content = botConfig(basePairs());
  std::vector<std::string> next = basePairs();
  // next is the 20 base pairs plus one, so the rewrite changes the whitelist.
  next.push_back("BTC/USDT:USDT");
  for (auto _ : state) {
    auto out = pairs::RewritePairWhitelist(content, next, "config.json");
    benchmark::DoNotOptimize(out);
  }
  // Throughput is based on the size of the input text.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(content.size()));
}
BENCHMARK(BM_RewriteWhitelistText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
