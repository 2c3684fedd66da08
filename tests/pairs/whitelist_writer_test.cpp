/*
 * Tests RewritePairWhitelist, which replaces only the item lines of the pair_whitelist array in
 * config text, and WritePairsToJSON, which applies it to a file on disk. Expected output is built
 * from the fixture's own text through around(), so every byte outside the items must be unchanged.
 * Each result is then parsed with nlohmann::json to confirm it is still valid JSON. The cases
 * cover LF and CRLF endings, inline arrays, comments, escaping, refused layouts, and file mode,
 * symlinks and failure handling on disk.
 */
#include "pairs/whitelist_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "pairs/config_fixtures.h"
#include "support/test_support.h"

namespace morvik::pairs {
namespace {

using testing::kFuturesConfig;
using testing::kInlineEmptyConfig;
using testing::kTopLevelConfig;
using testing::WithCRLF;

// The text before the first line holding `"pair_whitelist"` up to and including that line,
// and the text from the first closing line after it, so tests can check that nothing
// outside the items moved.
struct Around {
  // Ends with the key line's own line break.
  std::string head;
  // Starts at the beginning of the closing line, so that line's indentation is kept.
  std::string tail;
};
// The closing line is the first line after the key whose text, stripped of spaces, tabs and CR, is
// exactly ] or ],. A CRLF file's \r is therefore ignored when matching but kept in tail. Only used
// on fixtures known to contain the key and such a line.
Around around(const std::string& content) {
  size_t key = content.find("\"pair_whitelist\"");
  // Adding 1 steps past the key line's newline, so head includes it.
  size_t headEnd = content.find('\n', key) + 1;
  size_t pos = headEnd;
  for (;;) {
    size_t nl = content.find('\n', pos);
    std::string line = content.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    std::string trimmed = line;
    // CR is trimmed as well, so closing lines in CRLF files match.
    trimmed.erase(0, trimmed.find_first_not_of(" \t\r"));
    trimmed.erase(trimmed.find_last_not_of(" \t\r") + 1);
    if (trimmed == "]" || trimmed == "],") return {content.substr(0, headEnd), content.substr(pos)};
    pos = nl + 1;
  }
}

nlohmann::json parse(const std::string& s) { return nlohmann::json::parse(s); }

// Items are written one per line, with a comma on every item except the last. pair_blacklist and
// all other text must come out byte-identical.
TEST(WhitelistWriter, FuturesConfigKeepsEveryOtherByte) {
  const std::vector<std::string> pairs = {"1INCH/USDT:USDT", "ALGO/USDT:USDT", "BTC/USDT:USDT"};
  auto out = RewritePairWhitelist(kFuturesConfig, pairs, "/x/config.json");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  Around before = around(kFuturesConfig);
  std::string expected = before.head +
                         "            \"1INCH/USDT:USDT\",\n"
                         "            \"ALGO/USDT:USDT\",\n"
                         "            \"BTC/USDT:USDT\"\n" +
                         before.tail;
  EXPECT_EQ(*out, expected);
  auto j = parse(*out);
  EXPECT_EQ(j["exchange"]["pair_whitelist"], nlohmann::json(pairs));
  EXPECT_EQ(j["exchange"]["pair_blacklist"], nlohmann::json::array());
}

// An empty list leaves a single line holding only indentation, not zero lines. The result still
// parses, and it can be rewritten again.
TEST(WhitelistWriter, EmptyListLeavesIndentOnlyLine) {
  auto out = RewritePairWhitelist(kFuturesConfig, {}, "c.json");
  ASSERT_TRUE(out.ok());
  Around before = around(kFuturesConfig);
  EXPECT_EQ(*out, before.head + std::string(12, ' ') + "\n" + before.tail);
  EXPECT_TRUE(parse(*out)["exchange"]["pair_whitelist"].empty());
  // And back again from the emptied form.
  auto again = RewritePairWhitelist(*out, {"ETH/USDT:USDT"}, "c.json");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(parse(*again)["exchange"]["pair_whitelist"], nlohmann::json({"ETH/USDT:USDT"}));
}

TEST(WhitelistWriter, TopLevelWhitelistBeforeBlacklistAndMissingFinalNewline) {
  auto out = RewritePairWhitelist(kTopLevelConfig, {"ETH/BTC", "LTC/BTC"}, "c.json");
  ASSERT_TRUE(out.ok());
  Around before = around(kTopLevelConfig);
  // The indent here differs from the futures fixture, so item indentation follows the file. This
  // fixture has no final line break, and the output gains one after the tail.
  EXPECT_EQ(*out, before.head + "        \"ETH/BTC\",\n        \"LTC/BTC\"\n" + before.tail + "\n");
  auto j = parse(*out);
  EXPECT_EQ(j["pair_whitelist"], nlohmann::json({"ETH/BTC", "LTC/BTC"}));
  EXPECT_EQ(j["pair_blacklist"], nlohmann::json({"DOGE/BTC"}));
  // A file that already ends with a line break keeps exactly one.
  auto twice = RewritePairWhitelist(*out, {"ETH/BTC"}, "c.json");
  ASSERT_TRUE(twice.ok());
  // Text that already ends with a line break is not given a second one.
  EXPECT_EQ(twice->substr(twice->size() - 2), "}\n");
}

TEST(WhitelistWriter, CRLFFileStaysCRLF) {
  const std::string crlf = WithCRLF(kFuturesConfig);
  auto out = RewritePairWhitelist(crlf, {"BTC/USDT:USDT", "ETH/USDT:USDT"}, "c.json");
  ASSERT_TRUE(out.ok());
  Around before = around(crlf);
  // New item lines end in \r\n, matching the file's existing endings.
  EXPECT_EQ(*out, before.head + "            \"BTC/USDT:USDT\",\r\n            \"ETH/USDT:USDT\"\r\n" + before.tail);
  // Scans the whole output for any LF without a CR before it.
  for (size_t i = 0; i < out->size(); ++i) {
    if ((*out)[i] == '\n') ASSERT_EQ((*out)[i - 1], '\r') << "bare LF at " << i;
  }
  auto empty = RewritePairWhitelist(crlf, {}, "c.json");
  ASSERT_TRUE(empty.ok());
  // The empty form in a CRLF file also ends its indentation-only line with \r\n.
  EXPECT_EQ(*empty, before.head + std::string(12, ' ') + "\r\n" + before.tail);
  EXPECT_EQ(parse(*out)["exchange"]["pair_whitelist"], nlohmann::json({"BTC/USDT:USDT", "ETH/USDT:USDT"}));
}

// An inline [] on the key line is split into key line, item lines and closing line. The search for
// the end must not run on to the ] of pair_blacklist.
TEST(WhitelistWriter, InlineEmptyArrayIsSplitAndNeverSwallowsTheNextArray) {
  auto out = RewritePairWhitelist(kInlineEmptyConfig, {"BTC/USDT:USDT"}, "c.json");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  std::string expected = kInlineEmptyConfig;
  size_t at = expected.find("        \"pair_whitelist\": [],\n");
  expected.replace(at, std::string("        \"pair_whitelist\": [],\n").size(),
                   "        \"pair_whitelist\": [\n"
                   "            \"BTC/USDT:USDT\"\n"
                   "        ],\n");
  EXPECT_EQ(*out, expected);
  auto j = parse(*out);
  EXPECT_EQ(j["exchange"]["pair_blacklist"], nlohmann::json({"BNB/USDT:USDT", "BUSD/USDT:USDT"}));
  EXPECT_EQ(j["exchange"]["ccxt_config"], nlohmann::json::object());
  // CRLF and an inline list with items behave the same way.
  std::string inlineItems = WithCRLF(kInlineEmptyConfig);
  // Puts two items into the inline array of the CRLF copy, to check that an inline list with items
  // is rewritten the same way.
  inlineItems.replace(inlineItems.find("[],"), 3, "[\"A/USDT:USDT\", \"B/USDT:USDT\"],");
  auto crlf = RewritePairWhitelist(inlineItems, {}, "c.json");
  ASSERT_TRUE(crlf.ok());
  EXPECT_NE(crlf->find("        \"pair_whitelist\": [\r\n            \r\n        ],\r\n        \"pair_blacklist\""),
            std::string::npos)
      << *crlf;
  EXPECT_EQ(parse(*crlf)["exchange"]["pair_blacklist"].size(), 2u);
}

// The items come out four spaces deeper than the key's two. The ], moves onto its own line at the
// key's indent.
TEST(WhitelistWriter, ClosingBracketAfterLastItemIsFound) {
  // `"B"],` closes the array on an item line; the next array's `],` is not its end.
  std::string content =
      "{\n  \"pair_whitelist\": [\n    \"A/BTC\",\n    \"B/BTC\"],\n  \"pair_blacklist\": [\n    \"C/BTC\"\n  ],\n"
      "  \"x\": 1\n}\n";
  auto out = RewritePairWhitelist(content, {"D/BTC"}, "c.json");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out,
            "{\n  \"pair_whitelist\": [\n      \"D/BTC\"\n  ],\n  \"pair_blacklist\": [\n    \"C/BTC\"\n  ],\n"
            "  \"x\": 1\n}\n");
}

TEST(WhitelistWriter, CommentsInsideTheArrayAreTolerated) {
  std::string content =
      "{\n    \"pair_whitelist\": [ // traded pairs\n        \"A/BTC\", /* \"X/BTC\", ] */\n"
      "        // \"B/BTC\" ]\n    ],\n    \"pair_blacklist\": [\n        \"C/BTC\"\n    ]\n}\n";
  auto out = RewritePairWhitelist(content, {"D/BTC"}, "c.json");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out,
            "{\n    \"pair_whitelist\": [ // traded pairs\n        \"D/BTC\"\n    ],\n"
            "    \"pair_blacklist\": [\n        \"C/BTC\"\n    ]\n}\n");
}

// Layouts it cannot read, such as a bracket on the next line, a non-array value, objects inside
// the array or a string broken across lines, fail instead of being guessed at. Most of them give
// the closing-bracket error. Each message names the path given to the call.
TEST(WhitelistWriter, RefusesLayoutsItCannotReadSafely) {
  struct Case {
    const char* name;
    std::string content;
    const char* err;
  };
  const Case cases[] = {
      {"no key", "{\n  \"pair_blacklist\": [\n  ]\n}\n", "pair_whitelist not found in /b/config.json"},
      {"never closed", "{\n  \"pair_whitelist\": [\n    \"A/BTC\",\n",
       "pair_whitelist closing bracket not found in /b/config.json"},
      {"bracket on next line", "{\n  \"pair_whitelist\":\n  [\n    \"A/BTC\"\n  ],\n  \"x\": [\n  ]\n}\n",
       "pair_whitelist closing bracket not found in /b/config.json"},
      {"not an array", "{\n  \"pair_whitelist\": \"ALL\",\n  \"x\": [\n  ]\n}\n",
       "pair_whitelist closing bracket not found in /b/config.json"},
      {"objects inside", "{\n  \"pair_whitelist\": [\n    {\"a\": 1}\n  ],\n  \"x\": [\n  ]\n}\n",
       "pair_whitelist closing bracket not found in /b/config.json"},
      {"string broken across lines", "{\n  \"pair_whitelist\": [\n    \"A/B\n  ],\n  \"x\": [\n  ]\n}\n",
       "pair_whitelist closing bracket not found in /b/config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = RewritePairWhitelist(c.content, {"A/BTC"}, "/b/config.json");
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Message(), c.err);
  }
}

// Quote and backslash must be escaped so the parser reads the same strings back. '<' must
// round-trip as well.
TEST(WhitelistWriter, EscapesCharactersJSONRequires) {
  auto out = RewritePairWhitelist(kFuturesConfig, {"A\"B", "C\\D", "E<F"}, "c.json");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(parse(*out)["exchange"]["pair_whitelist"], nlohmann::json({"A\"B", "C\\D", "E<F"}));
}

// Writing through a symlink leaves the link a link. The target keeps its 0600 mode and receives
// the new list.
TEST(WritePairsToJSON, ReplacesFileKeepingModeAndSymlink) {
  testing::TempDir dir;
  std::string real = dir.Write("stack/user_data/config.json", kFuturesConfig);
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  std::string link = dir.Join("linked.json");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);

  ASSERT_TRUE(WritePairsToJSON(link, {"BTC/USDT:USDT"}).ok());
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(parse(dir.Read("stack/user_data/config.json"))["exchange"]["pair_whitelist"],
            nlohmann::json({"BTC/USDT:USDT"}));
  // No temporary file is left beside it.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Join("stack/user_data"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(WritePairsToJSON, FailuresLeaveTheFileAlone) {
  testing::TempDir dir;
  std::string path = dir.Write("config.json", kInlineEmptyConfig + "");
  // The whitelist is never closed before "x": {, so the closing bracket cannot be found.
  std::string broken = "{\n  \"pair_whitelist\": [\n    \"A/BTC\",\n  \"x\": {\n  },\n  \"y\": [\n  ]\n}\n";
  dir.Write("broken.json", broken);
  auto st = WritePairsToJSON(dir.Join("broken.json"), {"B/BTC"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "pair_whitelist closing bracket not found in " + dir.Join("broken.json"));
  // A failed rewrite leaves the file byte-identical.
  EXPECT_EQ(dir.Read("broken.json"), broken);

  auto missing = WritePairsToJSON(dir.Join("nope.json"), {"B/BTC"});
  ASSERT_FALSE(missing.ok());
  // A missing file reports the system's error text and is not created.
  EXPECT_NE(missing.error().Message().find("no such file or directory"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.Join("nope.json")));
  // Failures on other paths do not touch this file.
  EXPECT_EQ(dir.Read("config.json"), kInlineEmptyConfig);
}

}  // namespace
}  // namespace morvik::pairs
