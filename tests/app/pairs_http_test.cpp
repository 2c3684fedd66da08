/*
 * Tests the pair-editing handlers: adding a pair, deleting one by path segment, and batch add and
 * remove across several bots. Each bot's pairs live in the exchange.pair_whitelist array of a JSON
 * config file in a temporary directory. Bots registered on the same stack share one file, so an
 * edit through one alias changes the others and marks all of them NeedsRestart. The fixture
 * installs a BotManager without a container service; one test installs a service over a
 * FakeCompose to check that removing a running bot's last pair stops it. Replies are parsed as
 * JSON only when the content type says so.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "app/bots_pairs_http.h"
#include "app/runtime_refs.h"
#include "docker/container_service.h"
#include "docker/fake_compose.h"
#include "support/recording_writer.h"
#include "support/test_support.h"

namespace morvik::app {
namespace {

using testing::MakeRequest;
using testing::RecordingWriter;

// Pairs go inside exchange.pair_whitelist with a comma after each one except the last. For example
// {"A","B"} gives "A", then "B" on the next line, and an empty list gives an empty array.
std::string whitelistFile(const std::vector<std::string>& pairs) {
  std::string s = "{\n    \"stake_amount\": 10,\n    \"exchange\": {\n        \"pair_whitelist\": [\n";
  for (size_t i = 0; i < pairs.size(); ++i) {
    s += "            \"" + pairs[i] + "\"" + (i + 1 < pairs.size() ? ",\n" : "\n");
  }
  return s + "        ],\n        \"pair_blacklist\": []\n    }\n}\n";
}

// A published fleet of bots over files in a temporary directory; no container service.
class PairsHTTP : public ::testing::Test {
 protected:
  // Each test builds its own state, and the service is cleared so handlers run without docker
  // unless a test installs one.
  void SetUp() override {
    state_ = std::make_shared<state::Manager>();
    setBotManager(std::make_shared<BotManager>(state_));
    setDockerService(nullptr);
  }
  void TearDown() override { setBotManager(nullptr); }

  // The compose path is recorded but never written here, and the config file's path is returned.
  // The status argument sets DockerStatus, which the stop test relies on.
  std::string AddBot(const std::string& alias, const std::string& stack, const std::vector<std::string>& pairs,
                     const std::string& status = "unknown") {
    std::string path = dir_.Join(stack + "/user_data/config.json");
    // The file is written only when reading it yields no content, so a second bot on the same
    // stack reuses the first bot's file instead of overwriting it.
    if (!dir_.Read(stack + "/user_data/config.json").size()) dir_.Write(stack + "/user_data/config.json", whitelistFile(pairs));
    auto b = std::make_shared<models::Bot>();
    b->Alias = alias;
    b->Path = path;
    b->SetPairs(pairs);
    b->DockerStatus = status;
    b->ComposePath = dir_.Join(stack + "/docker-compose.yml");
    b->HasDocker = true;
    std::unique_lock lk(state_->Mutex());
    state_->AddBot(alias, b);
    state_->AppendAlias(alias);
    return path;
  }
  // The whitelist is read back from disk, so checks see what the handlers actually wrote rather
  // than in-memory state.
  std::vector<std::string> FilePairs(const std::string& stack) {
    return nlohmann::json::parse(dir_.Read(stack + "/user_data/config.json"))["exchange"]["pair_whitelist"]
        .get<std::vector<std::string>>();
  }
  // A copy is taken under the shared lock, so later checks do not race with the service's
  // background work.
  models::Bot Bot(const std::string& alias) {
    std::shared_lock lk(state_->Mutex());
    return *state_->FindBot(alias);
  }

  struct Reply {
    int status;
    nlohmann::json body;
    std::string raw;
    std::string contentType;
  };
  // Non-JSON replies, such as the plain-text 405, leave body null and keep the text in raw.
  Reply Call(void (*handler)(net::ResponseWriter&, net::Request&), const std::string& method,
             const std::string& path, const std::string& body = "") {
    RecordingWriter w;
    net::Request r = MakeRequest(method, path, body);
    handler(w, r);
    Reply out{w.Status(), nlohmann::json(), w.body, w.sent().Get("Content-Type")};
    if (out.contentType == "application/json") out.body = nlohmann::json::parse(w.body);
    return out;
  }

  testing::TempDir dir_;
  std::shared_ptr<state::Manager> state_;
};

// "btcusdt" is normalised to BTC/USDT:USDT and appended after the existing pair. The reply is 201
// with the bot's summary and needs_restart true, and the file keeps the same order. A pair that is
// already present after normalisation gets 409, whose raw body ends with a newline.
TEST_F(PairsHTTP, AddPairNormalisesAndAnswersWithTheBot) {
  AddBot("a1", "s1", {"ETH/USDT:USDT"});
  Reply r = Call(handleAddPair, "POST", "/api/bots/a1/pairs", R"({"pair":"btcusdt"})");
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.body["success"], true);
  EXPECT_EQ(r.body["data"]["alias"], "a1");
  EXPECT_EQ(r.body["data"]["pairs"], nlohmann::json({"ETH/USDT:USDT", "BTC/USDT:USDT"}));
  EXPECT_EQ(r.body["data"]["pair_count"], 2);
  EXPECT_EQ(r.body["data"]["needs_restart"], true);
  EXPECT_EQ(FilePairs("s1"), (std::vector<std::string>{"ETH/USDT:USDT", "BTC/USDT:USDT"}));

  Reply again = Call(handleAddPair, "POST", "/api/bots/a1/pairs", R"({"pair":"BTC/USDT:USDT"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.raw, "{\"error\":\"Pair already exists\",\"success\":false}\n");
}

// The broken bot's config has no exchange section, so the add gets as far as writing and fails
// with 500. A pair of only spaces passes the missing-field check but is refused after trimming,
// with a different message from an empty string.
TEST_F(PairsHTTP, AddPairRefusals) {
  AddBot("a1", "s1", {});
  dir_.Write("bad/user_data/config.json", "{\"stake_amount\": 10}\n");
  {
    auto b = std::make_shared<models::Bot>();
    b->Alias = "broken";
    b->Path = dir_.Join("bad/user_data/config.json");
    std::unique_lock lk(state_->Mutex());
    state_->AddBot("broken", b);
  }
  struct Case {
    const char* path;
    const char* body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"/api/bots/a1/pairs/BTC", R"({"pair":"btc"})", 400, "Unexpected pair segment in add-pair path"},
      {"/api/bots//pairs", R"({"pair":"btc"})", 400, "missing alias segment"},
      {"/api/bots/a1/pairs", R"({"pair": 5})", 400, "Invalid request body"},
      {"/api/bots/a1/pairs", "", 400, "Invalid request body"},
      {"/api/bots/a1/pairs", "{}", 400, "Missing pair field"},
      {"/api/bots/a1/pairs", R"({"pair":""})", 400, "Missing pair field"},
      {"/api/bots/a1/pairs", R"({"pair":"  "})", 400, "交易对不能为空"},
      {"/api/bots/a1/pairs", R"({"pair":"usdt"})", 400, "不能只输入 USDT 作为交易对"},
      {"/api/bots/a1/pairs", R"({"pair":"eth/btc"})", 400, "交易对格式必须为 BASE/QUOTE:SUFFIX（例如 BTC/USDT:USDT）"},
      {"/api/bots/ghost/pairs", R"({"pair":"btc"})", 404, "Bot not found"},
      {"/api/bots/broken/pairs", R"({"pair":"btc"})", 500, "failed to write config file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    Reply r = Call(handleAddPair, "POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body["error"], c.error);
    EXPECT_EQ(r.body["success"], false);
  }
  // None of the refusals changed a1's file or marked it for restart.
  EXPECT_TRUE(FilePairs("s1").empty());
  EXPECT_FALSE(Bot("a1").NeedsRestart);

  Reply wrong = Call(handleAddPair, "GET", "/api/bots/a1/pairs");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.raw, "Method not allowed\n");
  EXPECT_EQ(wrong.contentType, "text/plain; charset=utf-8");
}

// Adding through a1 rewrites the shared file, and b2's in-memory pairs are updated to match it.
// Both bots are marked for restart.
TEST_F(PairsHTTP, SharedConfigFileKeepsBotsInStep) {
  AddBot("a1", "shared", {"ETH/USDT:USDT"});
  AddBot("b2", "shared", {"ETH/USDT:USDT"});
  ASSERT_EQ(Call(handleAddPair, "POST", "/api/bots/a1/pairs", R"({"pair":"sol"})").status, 201);
  EXPECT_EQ(FilePairs("shared"), (std::vector<std::string>{"ETH/USDT:USDT", "SOL/USDT:USDT"}));
  EXPECT_EQ(Bot("b2").Pairs, FilePairs("shared"));
  EXPECT_TRUE(Bot("a1").NeedsRestart);
  EXPECT_TRUE(Bot("b2").NeedsRestart);
}

// The segment is percent-decoded, and a lower-case full form still matches the stored pair. The
// short form ETHUSDT is not expanded on delete and gets 404. Without a container service, removing
// a running bot's last pair still answers 200.
TEST_F(PairsHTTP, DeletePairByPathSegment) {
  AddBot("a1", "s1", {"BTC/USDT:USDT", "ETH/USDT:USDT"}, "running");
  Reply escaped = Call(handleDeletePair, "DELETE", "/api/bots/a1/pairs/BTC%2FUSDT%3AUSDT");
  ASSERT_EQ(escaped.status, 200) << escaped.raw;
  EXPECT_EQ(escaped.body["data"]["pairs"], nlohmann::json({"ETH/USDT:USDT"}));

  Reply shortForm = Call(handleDeletePair, "DELETE", "/api/bots/a1/pairs/ETHUSDT");
  EXPECT_EQ(shortForm.status, 404);
  EXPECT_EQ(shortForm.body["error"], "Pair not found");

  // The last pair of a running bot: the reply does not wait for the stop.
  Reply last = Call(handleDeletePair, "DELETE", "/api/bots/a1/pairs/eth/usdt:usdt");
  ASSERT_EQ(last.status, 200);
  EXPECT_EQ(last.body["data"]["pairs"], nlohmann::json::array());
  EXPECT_EQ(last.body["data"]["pair_count"], 0);
  EXPECT_TRUE(FilePairs("s1").empty());

  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* error;
  };
  // A trailing slash with nothing after it counts as a missing pair, and the wrong "/api/bot/"
  // prefix is a 400 path error rather than a 404.
  const Case cases[] = {
      {"DELETE", "/api/bots/a1/pairs", 400, "Missing pair segment"},
      {"DELETE", "/api/bots/a1/pairs/", 400, "Missing pair segment"},
      {"DELETE", "/api/bots/a1/pairs/BTC%zz", 400, "invalid pair encoding"},
      {"DELETE", "/api/bot/a1/pairs/X", 400, "invalid pairs path"},
      {"DELETE", "/api/bots/ghost/pairs/BTC", 404, "Bot not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = Call(handleDeletePair, c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body["error"], c.error);
  }
  EXPECT_EQ(Call(handleDeletePair, "POST", "/api/bots/a1/pairs/X").status, 405);
}

// With a service installed, removing a running bot's last pair makes the service stop it in the
// background. The loop polls up to 500 times 20ms, about ten seconds, until NeedsRestart is clear
// and the status is stopped. b2 shares the config file but has its own compose file; its path must
// never appear in the fake's calls, and b2 stays running and marked for restart.
TEST_F(PairsHTTP, LastPairRemovalStopsTheBotThroughTheContainerService) {
  testing::FakeCompose fake;
  auto svc = docker::ContainerService::NewService(state_, std::chrono::seconds(1), nullptr);
  svc->SetRunnerConfig(fake.Config());
  setDockerService(svc);
  AddBot("a1", "s1", {"BTC/USDT:USDT"}, "running");
  AddBot("b2", "s1", {"BTC/USDT:USDT"}, "running");  // shares the file, not stopped
  {
    std::unique_lock lk(state_->Mutex());
    // Giving b2 a separate compose file makes any command run for it visible in the recorded argv.
    state_->FindBot("b2")->ComposePath = dir_.Write("b2/docker-compose.yml", testing::ComposeText("b2", "image: x"));
  }
  dir_.Write("s1/docker-compose.yml", testing::ComposeText("a1", "image: freqtradeorg/freqtrade:stable"));

  Reply r = Call(handleDeletePair, "DELETE", "/api/bots/a1/pairs/BTC%2FUSDT%3AUSDT");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["data"]["pairs"], nlohmann::json::array());
  bool stopped = false;
  for (int i = 0; i < 500 && !stopped; ++i) {
    models::Bot b = Bot("a1");
    stopped = !b.NeedsRestart && b.DockerStatus == "stopped";
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(stopped);
  std::vector<std::string> cmds = fake.Commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "stop"), cmds.end());
  // Each call's argv is dumped to text and searched for b2's compose path.
  for (const auto& c : fake.Calls()) EXPECT_EQ(c["argv"].dump().find("/b2/docker-compose.yml"), std::string::npos) << c.dump();
  EXPECT_TRUE(Bot("b2").NeedsRestart);
  EXPECT_EQ(Bot("b2").DockerStatus, "running");
  setDockerService(nullptr);
}

// Aliases are trimmed, deduplicated and stripped of empties, giving a1 and c3; pairs are
// normalised and deduplicated, giving ETH and BTC. That makes 2 aliases times 2 pairs, 4 result
// rows. a1 already holds ETH, so that row is already_exists with no shared_aliases, and added is
// 3. Other rows list every alias on the same file: a1's rows list a1 and b2 in no fixed order,
// hence the sort. b2 was not named but is still marked.
TEST_F(PairsHTTP, BatchAddSummaryAndSharedAliases) {
  AddBot("a1", "shared", {"ETH/USDT:USDT"});
  AddBot("b2", "shared", {"ETH/USDT:USDT"});
  AddBot("c3", "own", {});
  Reply r = Call(handleBatchAddPairs, "POST", "/api/pairs/batch-add",
                 R"({"aliases":[" a1 ","c3","a1",""],"pairs":["eth","ETH/USDT"," btc "]})");
  ASSERT_EQ(r.status, 200) << r.raw;
  const auto& d = r.body["data"];
  EXPECT_EQ(d["aliases"], nlohmann::json({"a1", "c3"}));
  EXPECT_EQ(d["pairs"], nlohmann::json({"ETH/USDT:USDT", "BTC/USDT:USDT"}));
  EXPECT_EQ(d["added"], 3);
  EXPECT_EQ(d["skipped_existing"], 1);
  ASSERT_EQ(d["results"].size(), 4u);
  for (const auto& row : d["results"]) {
    if (row["already_exists"] == true) {
      EXPECT_EQ(row["alias"], "a1");
      EXPECT_FALSE(row.contains("shared_aliases"));
    } else if (row["alias"] == "a1") {
      auto shared = row["shared_aliases"].get<std::vector<std::string>>();
      std::sort(shared.begin(), shared.end());
      EXPECT_EQ(shared, (std::vector<std::string>{"a1", "b2"}));
    } else {
      EXPECT_EQ(row["shared_aliases"], nlohmann::json({"c3"}));
    }
  }
  EXPECT_EQ(FilePairs("shared"), (std::vector<std::string>{"ETH/USDT:USDT", "BTC/USDT:USDT"}));
  EXPECT_EQ(FilePairs("own"), (std::vector<std::string>{"ETH/USDT:USDT", "BTC/USDT:USDT"}));
  EXPECT_TRUE(Bot("b2").NeedsRestart);
}

TEST_F(PairsHTTP, BatchRefusalsChangeNothing) {
  AddBot("a1", "s1", {"ETH/USDT:USDT"});
  std::string before = dir_.Read("s1/user_data/config.json");
  struct Case {
    const char* body;
    int status;
    const char* error;
  };
  // Unknown aliases are listed together in the 404. One invalid pair rejects the whole request
  // even when the others are valid.
  const Case cases[] = {
      {R"({"aliases":["a1","zz","yy"],"pairs":["btc"]})", 404, "未找到以下机器人: zz, yy"},
      {R"({"aliases":["a1"],"pairs":["eth","eth/btc"]})", 400,
       "交易对格式必须为 BASE/QUOTE:SUFFIX（例如 BTC/USDT:USDT），当前输入：eth/btc"},
      {R"({"aliases":["a1"],"pairs":[" usdt "]})", 400, "交易对格式错误：不能只输入 USDT 作为交易对（输入：usdt）"},
      {R"({"aliases":[" ",""],"pairs":["btc"]})", 400, "请至少选择一个机器人"},
      {R"({"pairs":["btc"]})", 400, "请至少选择一个机器人"},
      {R"({"aliases":["a1"],"pairs":[" "]})", 400, "请至少输入一个有效的交易对"},
      {R"({"aliases":"a1","pairs":["btc"]})", 400, "Invalid request body"},
      {"", 400, "Invalid request body"},
  };
  // Both batch handlers share this validation and these messages and accept the same path.
  // Afterwards the file is unchanged byte for byte and a1 is not marked.
  for (auto handler : {handleBatchAddPairs, handleBatchDeletePairs}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.body);
      Reply r = Call(handler, "POST", "/api/pairs/batch-add", c.body);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body["error"], c.error);
    }
    EXPECT_EQ(Call(handler, "GET", "/api/pairs/batch-add").status, 405);
  }
  EXPECT_EQ(dir_.Read("s1/user_data/config.json"), before);
  EXPECT_FALSE(Bot("a1").NeedsRestart);
}

// Unlike single delete, batch remove expands short input, so "eth" matches ETH/USDT:USDT. 2
// aliases times 2 pairs gives 4 rows, and only a1's ETH is removed, so removed is 1 and not_found
// is 3. Nothing was removed from b2, so it is not marked for restart.
TEST_F(PairsHTTP, BatchRemoveAcceptsShortInput) {
  AddBot("a1", "s1", {"ETH/USDT:USDT", "BTC/USDT:USDT"});
  AddBot("b2", "s2", {"BTC/USDT:USDT"});
  Reply r = Call(handleBatchDeletePairs, "POST", "/api/pairs/batch-remove",
                 R"({"aliases":["a1","b2"],"pairs":["eth","sol"]})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["data"]["removed"], 1);
  EXPECT_EQ(r.body["data"]["not_found"], 3);
  EXPECT_EQ(r.body["data"]["results"].size(), 4u);
  EXPECT_EQ(FilePairs("s1"), (std::vector<std::string>{"BTC/USDT:USDT"}));
  EXPECT_EQ(FilePairs("s2"), (std::vector<std::string>{"BTC/USDT:USDT"}));
  EXPECT_FALSE(Bot("b2").NeedsRestart);
}

}  // namespace
}  // namespace morvik::app
