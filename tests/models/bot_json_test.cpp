/*
 * Checks that a Bot serializes with a fixed key order, leaves out its optional keys while they are
 * unset, and that AppendBotJSON writes exactly what MarshalJSON(BotJSON) does, including when the
 * group holds quotes, markup characters and non-ASCII text.
 */
#include "models/bot.h"

#include <gtest/gtest.h>

namespace morvik::models {
namespace {
using utils::MarshalJSON;

TEST(BotJSON, KeyOrderAndOmissions) {
  models::Bot b;
  b.Alias = "a1";
  b.Path = "/p/config.json";
  // An unset bot has no composePath, monitor_url or port keys, and both statuses read "unknown".
  EXPECT_EQ(MarshalJSON(models::BotJSON(b)),
            R"({"path":"/p/config.json","alias":"a1","group":"","pairs":[],"pair_count":0,)"
            R"("docker_status":"unknown","has_docker":false,"monitor_status":"unknown",)"
            R"("has_monitor":false,"needs_restart":false})");
  std::string direct;
  AppendBotJSON(direct, b);
  EXPECT_EQ(direct, MarshalJSON(BotJSON(b)));
  // Each optional field, once set, appears at its fixed place: composePath after group,
  // monitor_url before monitor_status, port last.
  b.ComposePath = "/c.yml";
  b.MonitorURL = "http://127.0.0.1:8080";
  b.Port = 8080;
  b.SetPairs({"BTC/USDT:USDT"});
  std::string s = MarshalJSON(models::BotJSON(b));
  EXPECT_NE(s.find(R"("group":"","composePath":"/c.yml","pairs":["BTC/USDT:USDT"],"pair_count":1)"),
            std::string::npos);
  EXPECT_NE(s.find(R"("monitor_url":"http://127.0.0.1:8080","monitor_status")"), std::string::npos);
  EXPECT_NE(s.find(R"("needs_restart":false,"port":8080})"), std::string::npos);
  b.Group = "<组>&\"";
  direct.clear();
  AppendBotJSON(direct, b);
  EXPECT_EQ(direct, MarshalJSON(BotJSON(b)));
}

}  // namespace
}  // namespace morvik::models
