/*
 * Checks the two JSON body decoders. DecodeStringMap accepts only an object whose values are
 * strings or null, or the literal null. DecodeBatchPairsRequest fills aliases and pairs from
 * string arrays, and rejects any other value type.
 */
#include "pairs/pair_requests.h"

#include <gtest/gtest.h>

namespace morvik::pairs {
namespace {

TEST(PairRequests, StringMapFollowsGoDecoding) {
  auto ok = DecodeStringMap(R"({"pair":"btcusdt","extra":"x","n":null})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->at("pair"), "btcusdt");
  // A null value is kept as a key that maps to an empty string.
  EXPECT_EQ(ok->at("n"), "");
  EXPECT_TRUE(DecodeStringMap("null")->empty());
  // Rejected inputs: empty and blank text, number and array values, a top-level array, an
  // unterminated object and a bare string.
  for (const char* bad : {"", "  ", R"({"pair": 5})", R"({"pair": ["a"]})", "[1]", "{", "\"x\""}) {
    EXPECT_FALSE(DecodeStringMap(bad).ok()) << bad;
  }
  // Empty input reports the message EOF rather than a syntax error.
  EXPECT_EQ(DecodeStringMap("").error().Message(), "EOF");
}

TEST(PairRequests, BatchRequestTypes) {
  auto ok = DecodeBatchPairsRequest(R"({"aliases":["a1",null],"pairs":["eth"],"other":1})");
  ASSERT_TRUE(ok.ok());
  // A null inside an array becomes an empty string in that slot.
  EXPECT_EQ(ok->aliases, (std::vector<std::string>{"a1", ""}));
  EXPECT_EQ(ok->pairs, (std::vector<std::string>{"eth"}));
  // Field names match as Go matches struct fields: letter case aside, the last one wins.
  auto folded = DecodeBatchPairsRequest(R"({"Aliases":["x"],"ALIASES":["a1"],"Pairs":["btc"]})");
  ASSERT_TRUE(folded.ok());
  EXPECT_EQ(folded->aliases, (std::vector<std::string>{"a1"}));
  EXPECT_EQ(folded->pairs, (std::vector<std::string>{"btc"}));
  // A null array leaves the field empty instead of failing.
  auto nulls = DecodeBatchPairsRequest(R"({"aliases":null})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_TRUE(nulls->aliases.empty());
  for (const char* bad : {"", R"({"aliases":"a1"})", R"({"aliases":[1]})", R"({"pairs":{}})", "[]"}) {
    EXPECT_FALSE(DecodeBatchPairsRequest(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace morvik::pairs
