// Cost of answering GET /api/bots for a 500-bot fleet inside the process (snapshot under
// the fleet lock, encoding, envelope), without the network.
#include <benchmark/benchmark.h>

#include "app/bots.h"
#include "app/runtime_refs.h"
#include "bench/null_writer.h"
#include "net/http.h"
#include "utils/diag.h"

namespace {

using namespace morvik;

using bench::NullWriter;

void fillFleet(int n) {
  auto mgr = std::make_shared<state::Manager>();
  for (int i = 0; i < n; ++i) {
    auto b = std::make_shared<models::Bot>();
    b->Alias = "user" + std::to_string(i % 20) + "-low-long-" + std::to_string(i);
    b->Path = "/opt/stacks/" + b->Alias + "/user_data/config.json";
    b->ComposePath = "/opt/stacks/" + b->Alias + "/compose.yaml";
    b->Group = "user" + std::to_string(i % 20) + "-低倍区";
    b->SetPairs({"BTC/USDT:USDT", "ETH/USDT:USDT", "SOL/USDT:USDT", "XRP/USDT:USDT", "DOGE/USDT:USDT"});
    b->HasDocker = true;
    b->MonitorURL = "http://127.0.0.1:" + std::to_string(20000 + i);
    b->HasMonitor = true;
    b->Port = 20000 + i;
    mgr->AddBot(b->Alias, b);
    mgr->AppendAlias(b->Alias);
  }
  app::setBotManager(std::make_shared<app::BotManager>(mgr));
}

void BM_GetBots(benchmark::State& state) {
  fillFleet(static_cast<int>(state.range(0)));
  net::Request r;
  r.method = "GET";
  r.path = "/api/bots";
  size_t bytes = 0;
  for (auto _ : state) {
    NullWriter w;
    app::handleGetBots(w, r);
    bytes = w.bytes;
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetBots)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  morvik::utils::SetLogQuiet(true);  // the per-request log line is not what is measured here
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
