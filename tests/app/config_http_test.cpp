/*
 * Tests the bot config endpoints against files in a temporary directory. Each fixture bot gets a
 * config.json and a compose file and is registered in a state manager published with
 * setBotManager. A settings service over the same manager is published with setBotConfigService.
 * Handlers are called directly on an in-memory writer, and the tests read back the files and
 * NeedsRestart flags to see what each call changed.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "app/config_http.h"
#include "app/runtime_refs.h"
#include "botconfig/settings_service.h"
#include "support/recording_writer.h"
#include "support/test_support.h"

namespace morvik::app {
namespace {

using testing::MakeRequest;
using testing::RecordingWriter;

// The four-space layout matters: the update test expects the file rewritten in this exact layout
// with only the changed values replaced.
const std::string kConfig =
    "{\n    \"max_open_trades\": 3,\n    \"stake_currency\": \"USDT\",\n    \"stake_amount\": 10,\n"
    "    \"dry_run\": true,\n    \"dry_run_wallet\": 1000\n}\n";

class ConfigHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<state::Manager>();
    setBotManager(std::make_shared<BotManager>(state_));
    // The callback given to the service does nothing here.
    setBotConfigService(botconfig::SettingsService::NewService(state_, [](std::string_view) {}));
    AddBot("a1");
    AddBot("b2");
  }
  void TearDown() override {
    setBotConfigService(nullptr);
    setBotManager(nullptr);
  }
  // The files are written first so that Path and ComposePath point at existing files. The bot is
  // then added under the manager's mutex held exclusively.
  void AddBot(const std::string& alias) {
    dir_.Write(alias + "/user_data/config.json", kConfig);
    auto b = std::make_shared<models::Bot>();
    b->Alias = alias;
    b->Path = dir_.Join(alias + "/user_data/config.json");
    b->ComposePath = dir_.Write(alias + "/docker-compose.yml", "services: {}\n");
    std::unique_lock lk(state_->Mutex());
    state_->AddBot(alias, b);
  }
  // Reads under a shared lock. It is only called with aliases added in SetUp, so FindBot is
  // expected to find the bot.
  bool NeedsRestart(const std::string& alias) {
    std::shared_lock lk(state_->Mutex());
    return state_->FindBot(alias)->NeedsRestart;
  }
  // Returns the writer by value, so each call inspects its own recorded status, headers and body.
  RecordingWriter Call(void (*handler)(net::ResponseWriter&, net::Request&), const std::string& method,
                       const std::string& path, const std::string& body = "") {
    RecordingWriter w;
    net::Request r = MakeRequest(method, path, body);
    handler(w, r);
    return w;
  }

  testing::TempDir dir_;
  std::shared_ptr<state::Manager> state_;
};

// The reply has no data envelope and lists only dry_run, max_open_trades and stake_amount from the
// file; stake_currency and dry_run_wallet are left out. Failures on this endpoint are plain-text
// 500s.
TEST_F(ConfigHTTP, GetReturnsFoundSettingsWithoutEnvelope) {
  RecordingWriter w = Call(handleGetBotConfig, "GET", "/api/bots/a1/config");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.sent().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"config\":{\"dry_run\":true,\"max_open_trades\":3,\"stake_amount\":10},\"success\":true}\n");

  RecordingWriter ghost = Call(handleGetBotConfig, "GET", "/api/bots/ghost/config");
  EXPECT_EQ(ghost.Status(), 500);
  EXPECT_EQ(ghost.body, "Failed to read config: bot not found: ghost\n");
  EXPECT_EQ(ghost.sent().Get("Content-Type"), "text/plain; charset=utf-8");

  setBotConfigService(nullptr);
  RecordingWriter none = Call(handleGetBotConfig, "GET", "/api/bots/a1/config");
  EXPECT_EQ(none.Status(), 500);
  EXPECT_EQ(none.body, "Bot config service not initialized\n");
}

// updated_fields follows the order of the request body and leaves out the unknown key. The
// previous file content is kept as config.json.backup, and only a1 gets the restart flag.
TEST_F(ConfigHTTP, UpdateWritesAndMarksOnlyThisBot) {
  RecordingWriter w = Call(handleUpdateBotConfig, "POST", "/api/bots/a1/config",
                           R"({"stake_amount": 25, "dry_run": false, "unknown": "x"})");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body,
            "{\"success\":true,\"updated_fields\":[\"stake_amount\",\"dry_run\"],\"needs_restart\":true,"
            "\"message\":\"Configuration updated successfully. Restart required.\"}\n");
  std::string want = kConfig;
  // 19 and 16 are the lengths of the two replaced texts, so want is kConfig with just those two
  // values changed.
  want.replace(want.find("\"stake_amount\": 10,"), 19, "\"stake_amount\": 25,");
  want.replace(want.find("\"dry_run\": true,"), 16, "\"dry_run\": false,");
  EXPECT_EQ(dir_.Read("a1/user_data/config.json"), want);
  EXPECT_EQ(dir_.Read("a1/user_data/config.json.backup"), kConfig);
  EXPECT_TRUE(NeedsRestart("a1"));
  EXPECT_FALSE(NeedsRestart("b2"));
}

// Every failure is still a 200 with success false, null updated_fields, needs_restart false and an
// empty message. Errors come from alias parsing, body decoding with Go-style texts, range checks
// (stake_amount 1 to 1000, max_open_trades 1 to 20) and the bot lookup.
TEST_F(ConfigHTTP, UpdateFailuresAreStill200) {
  struct Case {
    const char* path;
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"/api/bots//config", "{}", "Invalid alias"},
      {"/api/bots/a1/config/x", "{}", "Invalid alias"},
      {"/api/bots/a1/config", "", "Invalid request: EOF"},
      {"/api/bots/a1/config", R"({"max_open_trades": 2.5})",
       "Invalid request: json: cannot unmarshal number into Go struct field ConfigUpdateRequest.max_open_trades of "
       "type int"},
      {"/api/bots/a1/config", R"({"stake_amount": 1000.01})", "stake_amount must be between 1 and 1000"},
      {"/api/bots/a1/config", R"({"max_open_trades": 0})", "max_open_trades must be between 1 and 20"},
      {"/api/bots/ghost/config", "{}", "Read config failed: bot not found: ghost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    RecordingWriter w = Call(handleUpdateBotConfig, "POST", c.path, c.body);
    EXPECT_EQ(w.Status(), 200);
    auto j = nlohmann::json::parse(w.body);
    EXPECT_EQ(j["success"], false);
    EXPECT_TRUE(j["updated_fields"].is_null());
    EXPECT_EQ(j["needs_restart"], false);
    EXPECT_EQ(j["message"], "");
    EXPECT_EQ(j["error"], c.error);
  }
  // None of the failed calls touched the file or set the flag.
  EXPECT_EQ(dir_.Read("a1/user_data/config.json"), kConfig);
  EXPECT_FALSE(NeedsRestart("a1"));

  RecordingWriter get = Call(handleUpdateBotConfig, "GET", "/api/bots/a1/config");
  EXPECT_EQ(get.Status(), 405);
  EXPECT_EQ(get.body, "Method not allowed\n");

  // Without a service the error still arrives in a JSON body, unlike the GET handler's plain-text
  // 500.
  setBotConfigService(nullptr);
  RecordingWriter none = Call(handleUpdateBotConfig, "POST", "/api/bots/a1/config", "{}");
  EXPECT_EQ(nlohmann::json::parse(none.body)["error"], "Bot config service not initialized");
}

// Duplicates are cleared once and unknown aliases are skipped. b2, whose flag was not set, is not
// listed, so success counts 1. This reply, unlike the update reply, uses the data envelope.
TEST_F(ConfigHTTP, ClearRestartFlags) {
  {
    std::unique_lock lk(state_->Mutex());
    state_->FindBot("a1")->NeedsRestart = true;
  }
  RecordingWriter w = Call(handleClearRestartFlags, "POST", "/api/bots/clear-restart-flags",
                           R"({"aliases":["a1","a1","ghost","b2"]})");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body,
            "{\"data\":{\"success\":1,\"cleared\":[\"a1\"],\"message\":\"Cleared restart flags for 1 bot(s)\"},"
            "\"success\":true}\n");
  EXPECT_FALSE(NeedsRestart("a1"));

  struct Case {
    const char* body;
    const char* error;
  };
  // A missing or empty list is refused as "No aliases provided", while a non-string element or an
  // empty body fails decoding; both give 400.
  for (const Case& c : {Case{"{}", "No aliases provided"}, Case{R"({"aliases":[]})", "No aliases provided"},
                        Case{R"({"aliases":[1]})", "Invalid request body"}, Case{"", "Invalid request body"}}) {
    RecordingWriter r = Call(handleClearRestartFlags, "POST", "/api/bots/clear-restart-flags", c.body);
    EXPECT_EQ(r.Status(), 400) << c.body;
    EXPECT_EQ(nlohmann::json::parse(r.body)["error"], c.error);
  }
  EXPECT_EQ(Call(handleClearRestartFlags, "GET", "/api/bots/clear-restart-flags").Status(), 405);
}

}  // namespace
}  // namespace morvik::app
