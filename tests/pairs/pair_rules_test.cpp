/*
 * Table-driven checks of the pair rules. They cover splitting bot paths into alias and pair,
 * normalising typed pair text, the strict validity check, looking up and removing pairs in a
 * stored list, and finding bots that share a config path. In every table a null expected value
 * means the row must fail with exactly the given error message.
 */
#include "pairs/pair_rules.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace morvik::pairs {
namespace {

TEST(ParsePairsPath, TableOfPaths) {
  struct Case {
    const char* path;
    const char* alias;
    const char* pair;
    // Separates the list path, with or without a trailing slash, from a path that names one pair.
    bool hasPair;
    const char* err;
  };
  // Everything after /pairs/ is the pair, so a literal slash and %2F decode to the same pair.
  // Decoding follows path rules, so '+' is not turned into a space. Malformed escapes report a
  // different error for the alias segment and the pair segment.
  const Case cases[] = {
      {"/api/bots/a1/pairs", "a1", "", false, nullptr},
      {"/api/bots/a1/pairs/", "a1", "", false, nullptr},
      {"/api/bots/a1/pairs/BTC/USDT:USDT", "a1", "BTC/USDT:USDT", true, nullptr},
      {"/api/bots/a1/pairs/BTC%2FUSDT%3AUSDT", "a1", "BTC/USDT:USDT", true, nullptr},
      {"/api/bots/my%20bot/pairs", "my bot", "", false, nullptr},
      {"/api/bots/a1/pairs/BTC+USDT", "a1", "BTC+USDT", true, nullptr},  // '+' stays '+'
      {"/api/bots//pairs", nullptr, nullptr, false, "missing alias segment"},
      {"/api/bots/a1/monitor", nullptr, nullptr, false, "missing /pairs segment"},
      {"/api/bot/a1/pairs", nullptr, nullptr, false, "invalid pairs path"},
      {"/api/bots/a%zz/pairs", nullptr, nullptr, false, "invalid alias encoding"},
      {"/api/bots/a1/pairs/BTC%2", nullptr, nullptr, false, "invalid pair encoding"},
  };
  for (const auto& c : cases) {
    // Labels failures with the row's path, since every row runs in the same test.
    SCOPED_TRACE(c.path);
    auto r = ParsePairsPath(c.path);
    if (c.err) {
      // An ASSERT failure ends the whole test, so r is never dereferenced in the wrong state.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->alias, c.alias);
    EXPECT_EQ(r->pair, c.pair);
    EXPECT_EQ(r->hasPair, c.hasPair);
  }
}

TEST(ParseAliasOnly, TableOfPaths) {
  struct Case {
    const char* path;
    const char* alias;
    const char* err;
  };
  // The alias must be the only segment after /api/bots/. A trailing /pairs is rejected as a bad
  // segment here, not accepted.
  const Case cases[] = {
      {"/api/bots/a1", "a1", nullptr},
      {"/api/bots/a%2Db", "a-b", nullptr},
      {"/api/other/a1", nullptr, "invalid alias path"},
      {"/api/bots/", nullptr, "invalid alias segment"},
      {"/api/bots/a1/pairs", nullptr, "invalid alias segment"},
      {"/api/bots/a%4", nullptr, "invalid alias encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = ParseAliasOnly(c.path);
    if (c.err) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, c.alias);
    }
  }
}

TEST(NormalizePairInput, RulesInOrder) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: expect err
    const char* err;
    // The expected result of IsValidFreqtradePair on the normalised text. Normalising can succeed
    // while producing an invalid pair.
    bool valid;
  };
  // Blanks, including the full-width ones, are trimmed and the text is upper-cased. Traced from
  // the rows: "btcusdt" becomes "BTC/USDT:USDT" and "sol" becomes "SOL/USDT:USDT". Some successful
  // results are still invalid: "BTC-USDT" becomes "BTC-/USDT:USDT", and that is why validity is
  // checked separately.
  const Case cases[] = {
      {" btc/usdt ", "BTC/USDT:USDT", nullptr, true},
      {"btc/usdt:usdt", "BTC/USDT:USDT", nullptr, true},
      {"BTC/USDC:USDC", "BTC/USDC:USDC", nullptr, true},
      {"btcusdt", "BTC/USDT:USDT", nullptr, true},
      {"USDTUSDT", "USDT/USDT:USDT", nullptr, true},
      {"sol", "SOL/USDT:USDT", nullptr, true},
      {"1000pepe", "1000PEPE/USDT:USDT", nullptr, true},
      {"ETH/BTC", "ETH/BTC/USDT:USDT", nullptr, false},
      {"BTC-USDT", "BTC-/USDT:USDT", nullptr, false},
      {"a/b/usdt", "A/B//USDT:USDT", nullptr, false},
      {"\xE3\x80\x80" "eth\xE3\x80\x80", "ETH/USDT:USDT", nullptr, true},  // full-width blanks
      {"usdt", nullptr, "不能只输入 USDT 作为交易对", false},
      {"   ", nullptr, "交易对不能为空", false},
      {"", nullptr, "交易对不能为空", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = NormalizePairInput(c.in);
    if (!c.out) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, c.out);
    EXPECT_EQ(IsValidFreqtradePair(*r), c.valid);
  }
}

// Only the whole text may match. Lower case, a missing settle part, a trailing newline, an extra
// suffix and an empty base all fail.
TEST(IsValidFreqtradePair, WholeTextOnly) {
  EXPECT_TRUE(IsValidFreqtradePair("BTC/USDT:USDT"));
  EXPECT_FALSE(IsValidFreqtradePair(""));
  EXPECT_FALSE(IsValidFreqtradePair("btc/usdt:usdt"));
  EXPECT_FALSE(IsValidFreqtradePair("BTC/USDT"));
  EXPECT_FALSE(IsValidFreqtradePair("BTC/USDT:USDT\n"));
  EXPECT_FALSE(IsValidFreqtradePair("XBTC/USDT:USDT:X"));
  EXPECT_FALSE(IsValidFreqtradePair("/USDT:USDT"));
}

// Matching ignores surrounding blanks and letter case, but the list's own spelling is returned. No
// match, or a blank needle, gives index -1 and an empty stored string.
TEST(FindPairIndex, ComparesByKeyAndReturnsStoredText) {
  std::vector<std::string> list = {"btc/usdt:usdt", "ETH/USDT:USDT"};
  auto m = FindPairIndex(list, " BTC/USDT:USDT");
  EXPECT_EQ(m.index, 0);
  EXPECT_EQ(m.stored, "btc/usdt:usdt");
  EXPECT_EQ(FindPairIndex(list, "eth/usdt:usdt").index, 1);
  EXPECT_EQ(FindPairIndex(list, "BTCUSDT").index, -1);  // no folding beyond case and blanks
  EXPECT_EQ(FindPairIndex(list, "  ").index, -1);
  auto none = FindPairIndex({}, "BTC/USDT:USDT");
  EXPECT_EQ(none.index, -1);
  EXPECT_EQ(none.stored, "");
}

// Returns a new vector with order kept. An index equal to the size, or a negative one, returns an
// unchanged copy. The const input stays at three items.
TEST(RemovePairAt, KeepsOrderAndInput) {
  const std::vector<std::string> list = {"A", "B", "C"};
  EXPECT_EQ(RemovePairAt(list, 1), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(RemovePairAt(list, 0), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(RemovePairAt(list, 3), list);
  EXPECT_EQ(RemovePairAt(list, -1), list);
  EXPECT_EQ(list.size(), 3u);
  EXPECT_TRUE(ClonePairSlice({}).empty());
}

// Config paths are compared as plain strings, so "/s/x/./config.json" is not matched even though
// it names the same file. A null record is skipped rather than dereferenced.
TEST(FindBotsWithSharedConfig, ExactPathMatchSkipsMissingRecords) {
  std::unordered_map<std::string, std::shared_ptr<models::Bot>> bots;
  auto mk = [](std::string path) {
    auto b = std::make_shared<models::Bot>();
    b->Path = std::move(path);
    return b;
  };
  bots["a1"] = mk("/s/x/config.json");
  bots["b2"] = mk("/s/x/config.json");
  bots["c3"] = mk("/s/x/./config.json");
  bots["gone"] = nullptr;
  auto shared = FindBotsWithSharedConfig(bots, "/s/x/config.json");
  // unordered_map iteration order is unspecified, so the result is sorted before comparing.
  std::sort(shared.begin(), shared.end());
  EXPECT_EQ(shared, (std::vector<std::string>{"a1", "b2"}));
}

}  // namespace
}  // namespace morvik::pairs
