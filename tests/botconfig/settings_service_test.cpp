/*
 * Tests the bot settings layer: stake amount formatting, reading and rewriting the stake_amount,
 * max_open_trades and dry_run values in a config text, decoding update requests, and the
 * SettingsService that applies them to bots held in a state::Manager. Each service test builds a
 * Stack. It writes a compose file and config.json under a temporary directory and registers the
 * bot under the manager's exclusive lock before any service call. UpdateBotConfig is traced end to
 * end: range checks, backup, temporary file, final file mode and the NeedsRestart flag of the
 * calling alias.
 */
#include "botconfig/settings_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "pairs/config_fixtures.h"
#include "support/test_support.h"

namespace morvik::botconfig {
namespace {

// The expected texts are the shortest decimal that reads back as the same double, never in
// exponent form: 0.1 + 0.2 keeps all seventeen digits, 1e21 is written out in full and 10.50 drops
// its trailing zero.
TEST(FormatStakeAmount, GoNumberForms) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {{10.0, "10"},     {12.5, "12.5"},   {0.05, "0.05"},         {10.50, "10.5"},
                        {1000, "1000"},   {1e-7, "0.0000001"}, {0.1 + 0.2, "0.30000000000000004"},
                        {1e21, "1000000000000000000000"}, {123456.789, "123456.789"}};
  for (const auto& c : cases) EXPECT_EQ(FormatStakeAmount(c.in), c.out) << c.in;
}

// Each key is matched as a whole name, so longer keys that contain it do not count. A value of the
// wrong type leaves its field unset instead of failing the parse, as the odd text shows for all
// three fields.
TEST(BotSettings, ReadsFirstMatchOfRealConfigs) {
  BotSettings futures = ParseBotSettings(testing::kFuturesConfig);
  EXPECT_EQ(futures.stakeAmount, 200.0);
  EXPECT_EQ(futures.maxOpenTrades, 5);
  EXPECT_EQ(futures.dryRun, true);
  // "amend_last_stake_amount" and "last_stake_amount_min_ratio" are other keys.
  BotSettings spot = ParseBotSettings(testing::kTopLevelConfig);
  EXPECT_EQ(spot.stakeAmount, 0.05);
  EXPECT_EQ(spot.maxOpenTrades, 3);
  BotSettings odd = ParseBotSettings(
      "{\"stake_amount\": \"unlimited\", \"max_open_trades\": -1, \"dry_run\": \"yes\", "
      "\"x\": {\"max_open_trades\": 99999999999999999999}}");
  EXPECT_FALSE(odd.stakeAmount);
  EXPECT_FALSE(odd.maxOpenTrades);  // the first match overflows and is left out
  EXPECT_FALSE(odd.dryRun);
  // The expected JSON lists keys in alphabetical order and prints 200.0 as 200.
  EXPECT_EQ(utils::MarshalJSON(BotSettingsJSON(futures)),
            R"({"dry_run":true,"max_open_trades":5,"stake_amount":200})");
}

// Only the value text after each key changes; the tab, the CRLF and the space before the colon
// survive, and dry_run_wallet keeps its 1000 even though its name begins with dry_run.
TEST(BotSettings, WritesOnlyValueTexts) {
  std::string text = "{\n  \"dry_run\": true,\n  \"dry_run_wallet\": 1000,\n  \"stake_amount\":\t10.50,\r\n"
                     "  \"max_open_trades\" :3\n}\n";
  BotSettings s;
  s.dryRun = false;
  s.stakeAmount = 10.5;
  s.maxOpenTrades = 7;
  EXPECT_EQ(ApplyBotSettings(text, s),
            "{\n  \"dry_run\": false,\n  \"dry_run_wallet\": 1000,\n  \"stake_amount\":\t10.5,\r\n"
            "  \"max_open_trades\" :7\n}\n");
  // With every field unset the output must equal the input byte for byte.
  EXPECT_EQ(ApplyBotSettings(text, BotSettings{}), text);
}

// Keys match regardless of case, and a later spelling overrides an earlier one, so the trailing
// null undoes DRY_RUN true. Unknown keys such as x are ignored. max_open_trades takes only whole
// numbers that fit its integer type, so 2.0, 2.5 and the twenty-digit value are refused.
TEST(ConfigUpdateRequest, DecodesWithGoRules) {
  auto all = DecodeConfigUpdateRequest(R"({"stake_amount": 25, "max_open_trades": 3, "dry_run": false, "x": 1})");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->stakeAmount, 25.0);
  EXPECT_EQ(all->maxOpenTrades, 3);
  EXPECT_EQ(all->dryRun, false);
  auto folded = DecodeConfigUpdateRequest(R"({"Stake_Amount": 7, "DRY_RUN": true, "dry_run": null})");
  ASSERT_TRUE(folded.ok());
  EXPECT_EQ(folded->stakeAmount, 7.0);
  EXPECT_FALSE(folded->dryRun);  // the later null unsets it
  auto nulls = DecodeConfigUpdateRequest(R"({"stake_amount": null})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_FALSE(nulls->stakeAmount);
  // An empty body is reported as EOF, not as a syntax error.
  EXPECT_EQ(DecodeConfigUpdateRequest("").error().Message(), "EOF");
  for (const char* bad : {R"({"max_open_trades": 2.5})", R"({"max_open_trades": 2.0})", R"({"stake_amount": "5"})",
                          R"({"dry_run": 1})", "[1]", "{", R"({"max_open_trades": 99999999999999999999})"}) {
    EXPECT_FALSE(DecodeConfigUpdateRequest(bad).ok()) << bad;
  }
  EXPECT_EQ(DecodeConfigUpdateRequest(R"({"max_open_trades": 2.5})").error().Message(),
            "json: cannot unmarshal number into Go struct field ConfigUpdateRequest.max_open_trades of type int");
}

// One bot stack on disk: <dir>/<alias>/docker-compose.yml and user_data/config.json.
struct Stack {
  testing::TempDir dir;
  std::shared_ptr<state::Manager> state = std::make_shared<state::Manager>();
  std::string log;
  std::mutex logMu;
  std::shared_ptr<SettingsService> svc;

  Stack() {
    // The sink lambda captures this, so svc must not log after its Stack is gone.
    svc = SettingsService::NewService(state, [this](std::string_view l) {
      std::lock_guard lk(logMu);
      log += l;
    });
  }
  // config.json is written only if it is absent, so a second alias given the same stackDir shares
  // the first file and its content. The bot is registered while the manager's mutex is held
  // exclusively.
  std::string AddBot(const std::string& alias, const std::string& config, const std::string& stackDir = "") {
    std::string d = stackDir.empty() ? alias : stackDir;
    std::string compose = dir.Write(d + "/docker-compose.yml", "services: {}\n");
    std::string path = dir.Join(d + "/user_data/config.json");
    if (!std::filesystem::exists(path)) dir.Write(d + "/user_data/config.json", config);
    auto b = std::make_shared<models::Bot>();
    b->Alias = alias;
    b->Path = path;
    b->ComposePath = compose;
    std::unique_lock lk(state->Mutex());
    state->AddBot(alias, b);
    return path;
  }
  // FindBot's result is dereferenced without a check, so the alias must be registered.
  bool NeedsRestart(const std::string& alias) {
    std::shared_lock lk(state->Mutex());
    return state->FindBot(alias)->NeedsRestart;
  }
};

// Files are compared against this text byte for byte, so a rewrite must keep every other
// character.
const std::string kSmall = "{\n    \"max_open_trades\": 3,\n    \"stake_amount\": 10,\n    \"dry_run\": true,\n"
                           "    \"dry_run_wallet\": 1000\n}\n";

// A lookup needs a known alias with a ComposePath set; each missing piece has its own message. A
// null manager yields no service at all.
TEST(SettingsService, ConfigPathAndLookupErrors) {
  Stack s;
  std::string path = s.AddBot("a1", kSmall);
  EXPECT_EQ(*s.svc->GetBotConfigPath("a1"), path);
  EXPECT_EQ(s.svc->GetBotConfigPath("ghost").error().Message(), "bot not found: ghost");
  {
    std::unique_lock lk(s.state->Mutex());
    auto b = std::make_shared<models::Bot>();
    b->Alias = "plain";
    s.state->AddBot("plain", b);
  }
  EXPECT_EQ(s.svc->GetBotConfigPath("plain").error().Message(), "bot has no composePath: plain");
  EXPECT_EQ(SettingsService::NewService(nullptr, {}), nullptr);
  auto read = s.svc->ReadBotConfig("a1");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->stakeAmount, 10.0);
}

// The old text moves to config.json.backup, the .tmp file is removed, and both files keep the 0600
// mode set beforehand. b2 shares this config.json yet stays unflagged, because the flag follows
// the alias, not the file.
TEST(SettingsService, UpdateChangesOneLineKeepsBackupAndMarksOnlyThisAlias) {
  Stack s;
  std::string path = s.AddBot("a1", kSmall);
  s.AddBot("b2", kSmall, "a1");  // shares the stack and its config.json
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ConfigUpdateRequest req;
  req.stakeAmount = 25;
  ConfigUpdateResponse resp = s.svc->UpdateBotConfig("a1", req);
  ASSERT_TRUE(resp.success) << resp.error;
  EXPECT_EQ(utils::MarshalJSON(ConfigUpdateResponseJSON(resp)),
            R"({"success":true,"updated_fields":["stake_amount"],"needs_restart":true,)"
            R"("message":"Configuration updated successfully. Restart required."})");
  std::string want = kSmall;
  // 19 is the length of "\"stake_amount\": 10,", so exactly that fragment is swapped.
  want.replace(want.find("\"stake_amount\": 10,"), 19, "\"stake_amount\": 25,");
  EXPECT_EQ(s.dir.Read("a1/user_data/config.json"), want);
  EXPECT_EQ(s.dir.Read("a1/user_data/config.json.backup"), kSmall);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((path + ".backup").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(s.NeedsRestart("a1"));
  EXPECT_FALSE(s.NeedsRestart("b2"));
  EXPECT_NE(s.log.find("[config:write] alias=a1 stake_amount=25\n"), std::string::npos);
  EXPECT_NE(s.log.find("[config:write] alias=a1 success\n"), std::string::npos);
}

// 16 and 21 are the lengths of the matched dry_run and max_open_trades fragments; the rest of the
// larger config must stay unchanged.
TEST(SettingsService, DryRunChangesOnlyItsOwnKey) {
  Stack s;
  s.AddBot("a1", testing::kFuturesConfig);
  ConfigUpdateRequest req;
  req.dryRun = false;
  req.maxOpenTrades = 20;
  ASSERT_TRUE(s.svc->UpdateBotConfig("a1", req).success);
  std::string want = testing::kFuturesConfig;
  want.replace(want.find("\"dry_run\": true,"), 16, "\"dry_run\": false,");
  want.replace(want.find("\"max_open_trades\": 5,"), 21, "\"max_open_trades\": 20,");
  EXPECT_EQ(s.dir.Read("a1/user_data/config.json"), want);
}

// Bounds are inclusive: 1 to 1000 for stake_amount and 1 to 20 for max_open_trades. A rejection
// leaves config.json unchanged, writes no backup and sets no flag; its JSON shows updated_fields
// as null and an empty message.
TEST(SettingsService, RangeChecksChangeNothing) {
  struct Case {
    std::optional<double> stake;
    std::optional<int64_t> trades;
    const char* err;  // nullptr: accepted
  };
  const Case cases[] = {
      {1000, std::nullopt, nullptr},
      {1, std::nullopt, nullptr},
      {1000.01, std::nullopt, "stake_amount must be between 1 and 1000"},
      {0.5, std::nullopt, "stake_amount must be between 1 and 1000"},
      {std::nullopt, 20, nullptr},
      {std::nullopt, 1, nullptr},
      {std::nullopt, 21, "max_open_trades must be between 1 and 20"},
      {std::nullopt, 0, "max_open_trades must be between 1 and 20"},
  };
  for (const auto& c : cases) {
    // A fresh Stack per case stops an accepted update from altering the file the next case
    // compares against.
    Stack s;
    s.AddBot("a1", kSmall);
    ConfigUpdateRequest req;
    req.stakeAmount = c.stake;
    req.maxOpenTrades = c.trades;
    ConfigUpdateResponse resp = s.svc->UpdateBotConfig("a1", req);
    if (!c.err) {
      EXPECT_TRUE(resp.success) << resp.error;
      continue;
    }
    EXPECT_FALSE(resp.success);
    EXPECT_EQ(resp.error, c.err);
    EXPECT_EQ(utils::MarshalJSON(ConfigUpdateResponseJSON(resp)),
              std::string(R"({"success":false,"updated_fields":null,"needs_restart":false,"message":"","error":")") +
                  c.err + "\"}");
    EXPECT_EQ(s.dir.Read("a1/user_data/config.json"), kSmall);
    EXPECT_FALSE(std::filesystem::exists(s.dir.Join("a1/user_data/config.json.backup")));
    EXPECT_FALSE(s.NeedsRestart("a1"));
  }
}

// An empty request still rewrites the file, turning 10.50 into 10.5, reports updated fields as an
// empty list and sets NeedsRestart.
TEST(SettingsService, EmptyRequestRewritesCanonicalForms) {
  Stack s;
  s.AddBot("a1", "{\"stake_amount\": 10.50, \"max_open_trades\": 3}\n");
  ConfigUpdateResponse resp = s.svc->UpdateBotConfig("a1", {});
  ASSERT_TRUE(resp.success);
  EXPECT_EQ(resp.updatedFields, std::vector<std::string>{});
  EXPECT_EQ(s.dir.Read("a1/user_data/config.json"), "{\"stake_amount\": 10.5, \"max_open_trades\": 3}\n");
  EXPECT_TRUE(s.NeedsRestart("a1"));
}

// The service puts "Read config failed" or "Write config failed" in front of the inner error. A
// directory at path.tmp blocks the temporary file, and the original file and flag stay as they
// were.
TEST(SettingsService, ReadAndWriteFailures) {
  Stack s;
  std::string path = s.AddBot("a1", kSmall);
  std::filesystem::remove(path);
  ConfigUpdateResponse missing = s.svc->UpdateBotConfig("a1", {});
  EXPECT_EQ(missing.error, "Read config failed: read config failed: open " + path + ": no such file or directory");
  EXPECT_EQ(s.svc->UpdateBotConfig("ghost", {}).error, "Read config failed: bot not found: ghost");

  // Restoring the file makes the next failure come from the write step instead of the read.
  s.dir.Write("a1/user_data/config.json", kSmall);
  std::filesystem::create_directory(path + ".tmp");  // the temporary file cannot be written
  ConfigUpdateRequest req;
  req.stakeAmount = 30;
  ConfigUpdateResponse resp = s.svc->UpdateBotConfig("a1", req);
  EXPECT_FALSE(resp.success);
  EXPECT_EQ(resp.error.rfind("Write config failed: write temp file failed: open " + path + ".tmp: ", 0), 0u)
      << resp.error;
  EXPECT_EQ(s.dir.Read("a1/user_data/config.json"), kSmall);
  EXPECT_FALSE(s.NeedsRestart("a1"));
}

// Duplicates, unknown aliases, unflagged bots and a name with a leading space are skipped
// silently; only real clears are counted and logged. A second call reports an empty list, not
// null.
TEST(ClearRestartFlags, ClearsMarkedAliasesOnce) {
  Stack s;
  s.AddBot("a1", kSmall);
  s.AddBot("b2", kSmall);
  {
    std::unique_lock lk(s.state->Mutex());
    s.state->FindBot("a1")->NeedsRestart = true;
  }
  std::string log;
  ClearRestartFlagsResponse r =
      ClearRestartFlags(*s.state, {"a1", "a1", "ghost", "b2", " a1"}, [&](std::string_view l) { log += l; });
  EXPECT_EQ(r.success, 1);
  EXPECT_EQ(r.cleared, std::vector<std::string>{"a1"});
  EXPECT_EQ(utils::MarshalJSON(ClearRestartFlagsResponseJSON(r)),
            R"j({"success":1,"cleared":["a1"],"message":"Cleared restart flags for 1 bot(s)"})j");
  EXPECT_EQ(log, "[clear-restart] alias=a1 cleared\n");
  EXPECT_FALSE(s.NeedsRestart("a1"));
  EXPECT_EQ(utils::MarshalJSON(ClearRestartFlagsResponseJSON(ClearRestartFlags(*s.state, {"a1"}, [](auto) {}))),
            R"j({"success":0,"cleared":[],"message":"Cleared restart flags for 0 bot(s)"})j");

  // The decoder keeps alias texts exactly as sent and refuses a non-array aliases field or an
  // empty body.
  auto aliases = DecodeClearRestartFlagsRequest(R"({"aliases":["a1"," b2"]})");
  ASSERT_TRUE(aliases.ok());
  EXPECT_EQ(*aliases, (std::vector<std::string>{"a1", " b2"}));
  EXPECT_FALSE(DecodeClearRestartFlagsRequest(R"({"aliases":"a1"})").ok());
  EXPECT_FALSE(DecodeClearRestartFlagsRequest("").ok());
}

}  // namespace
}  // namespace morvik::botconfig
