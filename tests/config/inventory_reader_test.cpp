/*
 * Tests the inventory reader by running each YAML text through three paths: the event-stream
 * reader readInventoryEvents, the public ReadInventory, and the full models::ParseBotsConfigYAML.
 * For each case it first checks whether the fast path accepts the text. It then checks that
 * ReadInventory agrees with the full parser on success or failure, on the re-serialised bot list,
 * on whether auth is present, and on the exact error message. A second test reads one entry that
 * sets every field, including both spellings of the compose path and the monitor URL.
 */
#include "config/inventory_reader.h"

#include <gtest/gtest.h>

namespace morvik::config {
namespace {

// Whatever path a text takes, the result (or the error) is the full reader's.
TEST(InventoryReader, AgreesWithTheFullReader) {
  struct Case {
    const char* name;
    const char* yaml;
    bool fast;  // expected to be read from the event stream
  };
  // Cases marked false leave the fast path without a value: auth content, anchors, merge keys,
  // tags, duplicate keys, empty input, wrong node types and syntax errors. ReadInventory must
  // still match the full reader on each of them.
  const Case cases[] = {
      {"deployment written", R"(auth: null
bots:
- path: "/s/a/user_data/config.json"
  alias: "a"
  group: "u1-低倍区"
  composePath: "/s/a/compose.yaml"
  monitorUrl: "http://127.0.0.1:8081"
)",
       true},
      {"hand written with comments", "# fleet\nbots:\n  # first\n  - alias: x   # trailing\n    path: p.json\n"
                                     "    group: 多头\n    compose_path: st\n    monitor_url: h:1\n",
       true},
      {"flow style", "bots: [{alias: a, path: b}, {alias: c, monitorUrl: 'h:2'}]\n", true},
      {"starter file", "# 多头策略配置文件\nbots:\n  # - alias: \"demo-long-strategy\"\n  #   ...\n", true},
      {"no bots key", "other: 1\n", true},
      {"null entry", "bots:\n  -\n  - alias: b\n", true},
      {"null values", "bots:\n  - alias: ~\n    path: null\n    group:\n", true},
      {"quoted null is text", "bots:\n  - alias: 'null'\n    group: \"~\"\n", true},
      {"numbers and bools as text", "bots:\n  - alias: 0012\n    group: yes\n    path: 1.50\n", true},
      {"unknown nested keys skipped", "extra: {a: [1, {b: 2}]}\nbots:\n  - alias: a\n    meta: {x: [1, 2]}\n    tags: [t]\n",
       true},
      {"block scalars", "bots:\n  - alias: |\n      multi\n      line\n    group: >\n      folded\n", true},
      {"crlf", "bots:\r\n  - alias: a\r\n    path: b\r\n", true},
      {"auth section", "auth:\n  secret: s\n  users:\n    - username: u\n      roles: [admin]\nbots: []\n", false},
      {"anchor and alias", "base: &b /x\nbots:\n  - alias: a\n    path: *b\n", false},
      {"merge key", "d: &d {group: g}\nbots:\n  - <<: *d\n    alias: a\n", false},
      {"explicit tag", "bots:\n  - alias: !!str 12\n", false},
      {"duplicate field", "bots:\n  - alias: a\n    alias: b\n", false},
      {"duplicate bots", "bots:\n  - alias: a\nbots:\n  - alias: b\n", false},
      {"empty text", "", false},
      {"only a comment", "# nothing\n", false},
      {"bots is a mapping", "bots: {alias: a}\n", false},
      {"bots is text", "bots: none\n", false},
      {"entry is text", "bots:\n  - just-text\n", false},
      {"field is a list", "bots:\n  - alias: [a]\n", false},
      {"field is a mapping", "bots:\n  - path: {a: b}\n", false},
      {"root is a list", "- a\n- b\n", false},
      {"root is text", "hello\n", false},
      {"syntax error", "bots: [\n", false},
      {"bad indentation", "bots:\n  - alias: a\n   path: b\n", false},
  };
  for (const auto& c : cases) {
    auto fast = readInventoryEvents(c.yaml);
    // Comparing has_value() with c.fast makes the test fail if a text moves from one path to the
    // other, even when the final result stays the same.
    EXPECT_EQ(fast.has_value(), c.fast) << c.name;
    auto got = ReadInventory(c.yaml);
    auto want = models::ParseBotsConfigYAML(c.yaml);
    ASSERT_EQ(got.ok(), want.ok()) << c.name;
    if (want.ok()) {
      // Comparing the re-serialised YAML covers every bot field without listing them one by one.
      // Auth is compared only as present or absent.
      EXPECT_EQ(models::BotsConfigToYAML(*got), models::BotsConfigToYAML(*want)) << c.name;
      EXPECT_EQ(static_cast<bool>(got->Auth), static_cast<bool>(want->Auth)) << c.name;
    } else {
      EXPECT_EQ(got.error().Message(), want.error().Message()) << c.name;
    }
  }
}

// One entry carries both the camelCase and the snake_case keys. Each spelling must land in its own
// field instead of one overwriting the other, and the extra direction key must not stop the fast
// path.
TEST(InventoryReader, ReadsEveryFieldOfAnEntry) {
  auto cfg = readInventoryEvents(
      "bots:\n"
      "  - path: bots/a/user_data/config.json\n"
      "    alias: a-long-1h\n"
      "    group: \"u1-高倍区\"\n"
      "    composePath: bots/a\n"
      "    compose_path: old/a\n"
      "    monitorUrl: 127.0.0.1:8080\n"
      "    monitor_url: old:1\n"
      "    direction: long\n");
  ASSERT_TRUE(cfg.has_value());
  // With no auth key in the text, Auth stays empty.
  EXPECT_FALSE(cfg->Auth);
  ASSERT_EQ(cfg->Bots.size(), 1u);
  const auto& e = cfg->Bots[0];
  EXPECT_EQ(e.Path, "bots/a/user_data/config.json");
  EXPECT_EQ(e.Alias, "a-long-1h");
  EXPECT_EQ(e.Group, "u1-高倍区");
  EXPECT_EQ(e.ComposePath, "bots/a");
  EXPECT_EQ(e.ComposePathLegacy, "old/a");
  EXPECT_EQ(e.MonitorURL, "127.0.0.1:8080");
  EXPECT_EQ(e.MonitorURLLegacy, "old:1");
}

}  // namespace
}  // namespace morvik::config
