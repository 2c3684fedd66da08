/*
 * Tests PairEditor, which changes a bot's pair_whitelist both in its config file and in the shared
 * state::Manager. Fleet writes small config files under a TempDir and registers bots, several of
 * which may share one file. After a successful edit, every bot sharing the file must carry the
 * file's list in the same order and be marked NeedsRestart; duplicates, misses and failed writes
 * leave that mark unset. Log lines go to LogCapture and are matched as exact text, and the effects
 * of auto-stop are waited for with eventually.
 */
#include "pairs/pair_editor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "pairs/config_fixtures.h"
#include "support/test_support.h"

namespace morvik::pairs {
namespace {

using namespace std::chrono_literals;

// Takes its argument by value, so lists can be compared regardless of order without changing the
// originals.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Diagnostic lines collected from any thread.
struct LogCapture {
  std::mutex mu;
  std::string text;
  // Appends under mu because log lines may come from other threads, such as the auto-stop path;
  // Has reads under the same lock.
  utils::DiagSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lk(mu);
      text += line;
    };
  }
  bool Has(const std::string& s) {
    std::lock_guard lk(mu);
    return text.find(s) != std::string::npos;
  }
};

// A fleet of bots over config files in a temporary directory.
struct Fleet {
  testing::TempDir dir;
  std::shared_ptr<state::Manager> state = std::make_shared<state::Manager>();
  LogCapture log;

  // Writes the whitelist inside exchange, one quoted pair per line with no comma after the last,
  // and returns the path dir.Write gives back. An empty list gives an empty array spread over two
  // lines.
  std::string Config(const std::string& name, const std::vector<std::string>& pairs) {
    std::string content = "{\n    \"exchange\": {\n        \"pair_whitelist\": [\n";
    for (size_t i = 0; i < pairs.size(); ++i) {
      content += "            \"" + pairs[i] + "\"" + (i + 1 < pairs.size() ? ",\n" : "\n");
    }
    content += "        ],\n        \"pair_blacklist\": []\n    }\n}\n";
    return dir.Write(name + "/user_data/config.json", content);
  }
  // Registers the bot in both the bot map and the alias list under the state's exclusive lock.
  // HasDocker follows from a non-empty compose path, which the auto-stop tests vary.
  std::shared_ptr<models::Bot> Add(const std::string& alias, const std::string& path,
                                   std::vector<std::string> pairs, const std::string& status = "unknown",
                                   const std::string& compose = "") {
    auto b = std::make_shared<models::Bot>();
    b->Alias = alias;
    b->Path = path;
    b->SetPairs(std::move(pairs));
    b->DockerStatus = status;
    b->ComposePath = compose;
    b->HasDocker = !compose.empty();
    std::unique_lock lk(state->Mutex());
    state->AddBot(alias, b);
    state->AppendAlias(alias);
    return b;
  }
  // Copies the bot under a shared lock, so assertions read one consistent value while background
  // work may still change the original.
  models::Bot Snapshot(const std::string& alias) {
    std::shared_lock lk(state->Mutex());
    return *state->FindBot(alias);
  }
  std::vector<std::string> FilePairs(const std::string& path) {
    // Strips dir's path plus one separator to turn the absolute path back into the relative name
    // dir.Read expects, then parses the file as JSON.
    auto j = nlohmann::json::parse(dir.Read(path.substr(dir.path().size() + 1)));
    return j["exchange"]["pair_whitelist"].get<std::vector<std::string>>();
  }
};

// Waits up to two seconds for cond.
template <typename F>
bool eventually(F cond) {
  // 200 tries 10 ms apart. The final check after the loop lets a condition that becomes true
  // during the last sleep still pass.
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// a1 and b2 share one file, so adding through a1 writes that file once and updates both bots. c3
// has its own file and is left alone. The new pair goes after ETH, at the end.
TEST(PairEditor, AddGoesToEverySharingBotAndTheFileOnce) {
  Fleet f;
  std::string path = f.Config("s1", {"ETH/USDT:USDT"});
  f.Add("a1", path, {"ETH/USDT:USDT"});
  f.Add("b2", path, {"ETH/USDT:USDT"});
  f.Add("c3", f.Config("s2", {}), {});
  PairEditor ed(f.state, nullptr, f.log.sink());

  auto r = ed.AddPair("a1", "BTC/USDT:USDT");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->Added);
  EXPECT_FALSE(r->AlreadyExists);
  EXPECT_EQ(sorted(r->SharedAliases), (std::vector<std::string>{"a1", "b2"}));
  const std::vector<std::string> want = {"ETH/USDT:USDT", "BTC/USDT:USDT"};
  EXPECT_EQ(f.FilePairs(path), want);
  for (const char* alias : {"a1", "b2"}) {
    models::Bot b = f.Snapshot(alias);
    EXPECT_EQ(b.Pairs, want) << alias;
    EXPECT_EQ(b.PairCount, 2) << alias;
    EXPECT_TRUE(b.NeedsRestart) << alias;
  }
  EXPECT_FALSE(f.Snapshot("c3").NeedsRestart);
  EXPECT_TRUE(f.log.Has("[add-pair] alias=a1 pair=BTC/USDT:USDT before=1 after=2 shared=["));
}

// Matching ignores case: BTC/USDT:USDT duplicates the stored lowercase pair. The file stays
// byte-for-byte the same, and the log reports existing index 0.
TEST(PairEditor, DuplicateChangesNothing) {
  Fleet f;
  std::string path = f.Config("s1", {"btc/usdt:usdt"});
  f.Add("a1", path, {"btc/usdt:usdt"});
  std::string before = f.dir.Read("s1/user_data/config.json");
  PairEditor ed(f.state, nullptr, f.log.sink());
  auto r = ed.AddPair("a1", "BTC/USDT:USDT");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->AlreadyExists);
  EXPECT_FALSE(r->Added);
  EXPECT_TRUE(r->SharedAliases.empty());
  EXPECT_FALSE(f.Snapshot("a1").NeedsRestart);
  EXPECT_EQ(f.dir.Read("s1/user_data/config.json"), before);
  EXPECT_TRUE(f.log.Has("[add-pair] alias=a1 pair=btc/usdt:usdt status=duplicate existing_index=0\n"));
}

// Matching uses a normalised key. BTCUSDT has no separators and matches nothing, while a padded
// lowercase form finds BTC/USDT:USDT. The result echoes the input as given, but the log shows the
// stored spelling.
TEST(PairEditor, DeleteMatchesByKeyOnly) {
  Fleet f;
  std::string path = f.Config("s1", {"BTC/USDT:USDT", "ETH/USDT:USDT"});
  f.Add("a1", path, {"BTC/USDT:USDT", "ETH/USDT:USDT"});
  PairEditor ed(f.state, nullptr, f.log.sink());

  auto miss = ed.DeletePair("a1", "BTCUSDT");
  ASSERT_TRUE(miss.ok());
  EXPECT_TRUE(miss->NotFound);
  EXPECT_FALSE(f.Snapshot("a1").NeedsRestart);

  auto r = ed.DeletePair("a1", " btc/usdt:usdt ");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Removed);
  EXPECT_EQ(r->Pair, " btc/usdt:usdt ");
  EXPECT_EQ(f.FilePairs(path), (std::vector<std::string>{"ETH/USDT:USDT"}));
  EXPECT_EQ(f.Snapshot("a1").Pairs, (std::vector<std::string>{"ETH/USDT:USDT"}));
  EXPECT_TRUE(f.Snapshot("a1").NeedsRestart);
  EXPECT_TRUE(f.log.Has("[delete-pair] alias=a1 pair=BTC/USDT:USDT before=2 after=1 shared=[a1] index=0\n"));
}

// The bad file has no pair_whitelist, so the write fails with kErrWritePairsConfig and the file
// keeps its bytes.
TEST(PairEditor, UnknownBotAndFailedWrite) {
  Fleet f;
  std::string bad = f.dir.Write("bad/config.json", "{\n  \"stake_amount\": 10\n}\n");
  f.Add("a1", bad, {"ETH/USDT:USDT"});
  PairEditor ed(f.state, nullptr, f.log.sink());

  auto unknown = ed.AddPair("ghost", "BTC/USDT:USDT");
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(sys::Is(unknown.error(), kErrBotNotFound));
  EXPECT_TRUE(sys::Is(ed.DeletePair("ghost", "X").error(), kErrBotNotFound));

  auto r = ed.AddPair("a1", "BTC/USDT:USDT");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(sys::Is(r.error(), kErrWritePairsConfig));
  EXPECT_EQ(r.error().Message(), "failed to write config file: pair_whitelist not found in " + bad);
  // The in-memory change stays; the next inventory load realigns it with the file.
  EXPECT_EQ(f.Snapshot("a1").PairCount, 2);
  EXPECT_FALSE(f.Snapshot("a1").NeedsRestart);
  EXPECT_EQ(f.dir.Read("bad/config.json"), "{\n  \"stake_amount\": 10\n}\n");
  EXPECT_TRUE(f.log.Has("[add-pair] alias=a1 pair=BTC/USDT:USDT error=failed_to_write_config: pair_whitelist not found"));
}

// A stand-in for the container service's stop.
struct FakeStop {
  std::mutex mu;
  std::vector<std::string> calls;
  sys::Error result;
  StopFunc fn() {
    return [this](const std::string& alias) {
      std::lock_guard lk(mu);
      calls.push_back(alias);
      return result;
    };
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
};

// Both bots share the file and both are running, yet only the alias named in the call is stopped.
// Once that stop succeeds, a1's NeedsRestart is cleared, while b2 keeps it along with the now
// empty list.
TEST(PairEditor, RemovingLastPairOfRunningBotStopsOnlyThatAlias) {
  Fleet f;
  std::string path = f.Config("s1", {"BTC/USDT:USDT"});
  f.Add("a1", path, {"BTC/USDT:USDT"}, "running", "/stacks/a1/docker-compose.yml");
  f.Add("b2", path, {"BTC/USDT:USDT"}, "running", "/stacks/b2/docker-compose.yml");
  FakeStop stop;
  PairEditor ed(f.state, stop.fn(), f.log.sink());

  auto r = ed.DeletePair("a1", "BTC/USDT:USDT");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Removed);
  EXPECT_TRUE(f.Snapshot("a1").Pairs.empty());
  ASSERT_TRUE(eventually([&] { return !f.Snapshot("a1").NeedsRestart; }));
  EXPECT_EQ(stop.Calls(), (std::vector<std::string>{"a1"}));
  EXPECT_TRUE(f.Snapshot("b2").NeedsRestart);
  EXPECT_TRUE(f.Snapshot("b2").Pairs.empty());
  EXPECT_TRUE(f.log.Has("[delete-pair] alias=a1 pairs_empty=true docker_status=running -> auto stop\n"));
}

// A failed stop and a missing container service each produce only a log line. No stop is tried for
// a bot that is not running or has no compose file. In every case the delete succeeds and
// NeedsRestart stays set.
TEST(PairEditor, AutoStopFailuresOnlyLog) {
  struct Case {
    const char* name;
    bool haveService;
    const char* status;
    const char* compose;
    const char* wantLog;  // nullptr: no stop attempted
  };
  const Case cases[] = {
      {"stop fails", true, "running", "/s/dc.yml", "[delete-pair:auto-stop] alias=a1 error=exit status 1\n"},
      {"no container service", false, "running", "/s/dc.yml",
       "[delete-pair:auto-stop] alias=a1 error=docker_service_not_initialized\n"},
      {"not running", true, "stopped", "/s/dc.yml", nullptr},
      {"no compose file", true, "running", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fleet f;
    f.Add("a1", f.Config("s1", {"BTC/USDT:USDT"}), {"BTC/USDT:USDT"}, c.status, c.compose);
    FakeStop stop;
    // Set in every case; only the "stop fails" case ends up returning it.
    stop.result = sys::Error::New("exit status 1");
    PairEditor ed(f.state, c.haveService ? stop.fn() : nullptr, f.log.sink());
    ASSERT_TRUE(ed.DeletePair("a1", "BTC/USDT:USDT").ok());
    if (c.wantLog) {
      EXPECT_TRUE(eventually([&] { return f.log.Has(c.wantLog); })) << f.log.text;
    } else {
      // A short wait gives any background stop time to show up before checking that none happened.
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(stop.Calls().empty());
      EXPECT_FALSE(f.log.Has("auto stop"));
    }
    EXPECT_TRUE(f.Snapshot("a1").NeedsRestart);
  }
}

// Six workers each add W{w}P0 to P4 through one alias and delete P0 and P1 through the next alias,
// all on one shared file. If no update is lost, the file ends with KEEP plus three pairs per
// worker, 19 in all, and each bot's list equals the file's.
TEST(PairEditor, ConcurrentEditsOnSharedFileLoseNothing) {
  Fleet f;
  std::string path = f.Config("shared", {"KEEP/USDT:USDT"});
  const std::vector<std::string> aliases = {"a1", "b2", "c3"};
  for (const auto& a : aliases) f.Add(a, path, {"KEEP/USDT:USDT"});
  PairEditor ed(f.state, nullptr, f.log.sink());

  // Each worker adds its own five pairs through one alias and removes two of them again
  // through another, all at once.
  constexpr int kWorkers = 6;
  std::vector<std::string> expected = {"KEEP/USDT:USDT"};
  std::atomic<int> failures{0};
  {
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      for (int p = 0; p < 5; ++p) {
        // Filled on the main thread before the worker starts, so expected needs no lock; it holds
        // only the pairs each worker keeps (P2 to P4).
        if (p >= 2) expected.push_back(fmt::format("W{}P{}/USDT:USDT", w, p));
      }
      workers.emplace_back([&, w] {
        const std::string& adder = aliases[w % 3];
        const std::string& remover = aliases[(w + 1) % 3];
        for (int p = 0; p < 5; ++p) {
          auto r = ed.AddPair(adder, fmt::format("W{}P{}/USDT:USDT", w, p));
          if (!r.ok() || !r->Added) ++failures;
        }
        for (int p = 0; p < 2; ++p) {
          // Deletes use the lowercase spelling and rely on key matching. They go through a
          // different alias than the adds, so they must see writes made through another alias.
          auto r = ed.DeletePair(remover, fmt::format("w{}p{}/usdt:usdt", w, p));
          if (!r.ok() || !r->Removed) ++failures;
        }
      });
    }
    for (auto& t : workers) t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  std::vector<std::string> onDisk = f.FilePairs(path);
  EXPECT_EQ(sorted(onDisk), sorted(expected));
  for (const auto& a : aliases) {
    models::Bot b = f.Snapshot(a);
    EXPECT_EQ(b.Pairs, onDisk) << a;  // same list, same order as the file
    EXPECT_EQ(b.PairCount, static_cast<int64_t>(onDisk.size()));
    EXPECT_TRUE(b.NeedsRestart);
  }
}

// BatchAdd runs over a1 (which shares with b2) and c3, with two pairs each. ETH already exists for
// a1 and is skipped, leaving three additions among four result rows. Rows for one alias follow the
// order of the pairs.
TEST(PairEditor, BatchAddAndDeleteCountAndShare) {
  Fleet f;
  std::string shared = f.Config("shared", {"ETH/USDT:USDT"});
  f.Add("a1", shared, {"ETH/USDT:USDT"});
  f.Add("b2", shared, {"ETH/USDT:USDT"});
  std::string own = f.Config("own", {});
  f.Add("c3", own, {});
  PairEditor ed(f.state, nullptr, f.log.sink());

  BatchAddSummary add = ed.BatchAdd({"a1", "c3"}, {"ETH/USDT:USDT", "SOL/USDT:USDT"});
  EXPECT_EQ(add.Added, 3);
  EXPECT_EQ(add.SkippedExisting, 1);
  ASSERT_EQ(add.Results.size(), 4u);
  std::vector<std::string> c3Order;
  for (const auto& row : add.Results) {
    if (row.Alias == "c3") c3Order.push_back(row.Pair);
    if (row.Alias == "a1" && row.Pair == "SOL/USDT:USDT") {
      EXPECT_EQ(sorted(row.SharedAliases), (std::vector<std::string>{"a1", "b2"}));
    }
    if (row.AlreadyExists) {
      EXPECT_EQ(row.Alias, "a1");
      EXPECT_TRUE(row.SharedAliases.empty());
    }
  }
  EXPECT_EQ(c3Order, (std::vector<std::string>{"ETH/USDT:USDT", "SOL/USDT:USDT"}));
  EXPECT_EQ(f.FilePairs(shared), (std::vector<std::string>{"ETH/USDT:USDT", "SOL/USDT:USDT"}));
  EXPECT_EQ(f.Snapshot("b2").Pairs, f.FilePairs(shared));
  EXPECT_EQ(f.FilePairs(own), (std::vector<std::string>{"ETH/USDT:USDT", "SOL/USDT:USDT"}));
  EXPECT_TRUE(f.log.Has("[batch-add] aliases=[a1 c3] pairs=[ETH/USDT:USDT SOL/USDT:USDT] added=3 skipped=1\n"));

  auto json = BatchAddSummaryJSON(add);
  EXPECT_EQ(json["added"], 3);
  EXPECT_EQ(json["skipped_existing"], 1);

  // Deleting SOL through b2 also removes it for a1, which shares the file. XRP is absent from both
  // files, giving two not-found rows.
  BatchDeleteSummary del = ed.BatchDelete({"b2", "c3"}, {"SOL/USDT:USDT", "XRP/USDT:USDT"});
  EXPECT_EQ(del.Removed, 2);
  EXPECT_EQ(del.NotFound, 2);
  EXPECT_EQ(del.Results.size(), 4u);
  EXPECT_EQ(f.Snapshot("a1").Pairs, (std::vector<std::string>{"ETH/USDT:USDT"}));
  EXPECT_EQ(f.FilePairs(own), (std::vector<std::string>{"ETH/USDT:USDT"}));
  EXPECT_TRUE(f.log.Has("[batch-delete] aliases=[b2 c3] pairs=[SOL/USDT:USDT XRP/USDT:USDT] removed=2 missing=2\n"));
}

// a1's file has no whitelist, so its add fails. The failure is only logged and adds no row and no
// count, while b2's add still goes through.
TEST(PairEditor, BatchLeavesFailedChangesOutOfRowsAndCounts) {
  Fleet f;
  f.Add("a1", f.dir.Write("bad/config.json", "{}\n"), {});
  f.Add("b2", f.Config("ok", {}), {});
  PairEditor ed(f.state, nullptr, f.log.sink());
  BatchAddSummary sum = ed.BatchAdd({"a1", "b2"}, {"BTC/USDT:USDT"});
  EXPECT_EQ(sum.Added, 1);
  ASSERT_EQ(sum.Results.size(), 1u);
  EXPECT_EQ(sum.Results[0].Alias, "b2");
  EXPECT_TRUE(f.log.Has("[batch-add] alias=a1 pair=BTC/USDT:USDT error=failed to write config file: "));
  // Returns the unknown aliases in the order given.
  EXPECT_EQ(ed.FindMissingAliases({"a1", "zz", "b2", "yy"}), (std::vector<std::string>{"zz", "yy"}));
}

// An add result includes shared_aliases, a delete result with an empty list leaves that key out,
// and an empty batch-delete summary still has every key.
TEST(PairEditor, ResultJSONShapes) {
  AddPairResult a{"a1", "BTC/USDT:USDT", true, false, {"a1"}};
  EXPECT_EQ(utils::MarshalJSON(AddPairResultJSON(a)),
            R"({"alias":"a1","pair":"BTC/USDT:USDT","added":true,"already_exists":false,"shared_aliases":["a1"]})");
  DeletePairResult d{"a1", "X", false, true, {}};
  EXPECT_EQ(utils::MarshalJSON(DeletePairResultJSON(d)), R"({"alias":"a1","pair":"X","removed":false,"not_found":true})");
  EXPECT_EQ(utils::MarshalJSON(BatchDeleteSummaryJSON({})),
            R"({"aliases":[],"pairs":[],"results":[],"removed":0,"not_found":0})");
}

TEST(BatchLists, AliasesAndPairsAreCleaned) {
  // Aliases are trimmed, blanks dropped and duplicates removed, keeping first-seen order.
  EXPECT_EQ(NormalizeBatchAliases({" a1 ", "", "b2", "a1", "  "}), (std::vector<std::string>{"a1", "b2"}));
  // Pairs are trimmed and uppercased. A bare base (eth) and a joined form ending in usdt (btcusdt)
  // both gain /USDT:USDT, and the second ETH collapses into the first.
  auto ok = NormalizeBatchPairs({"eth", " ETH/USDT ", "", "btcusdt"});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::vector<std::string>{"ETH/USDT:USDT", "BTC/USDT:USDT"}));

  // eth/btc is refused although ETH/USDT is accepted above; the message carries the input trimmed
  // but not uppercased.
  auto bad = NormalizeBatchPairs({"eth", " eth/btc "});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "交易对格式必须为 BASE/QUOTE:SUFFIX（例如 BTC/USDT:USDT），当前输入：eth/btc");
  auto onlyQuote = NormalizeBatchPairs({"usdt"});
  ASSERT_FALSE(onlyQuote.ok());
  EXPECT_EQ(onlyQuote.error().Message(), "交易对格式错误：不能只输入 USDT 作为交易对（输入：usdt）");
  // Input made only of blank entries gives an empty list, not an error.
  EXPECT_TRUE(NormalizeBatchPairs({" ", ""})->empty());
}

}  // namespace
}  // namespace morvik::pairs
