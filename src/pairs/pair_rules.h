// Trading-pair rules: reading the bot and pair segments of an API path, turning free user
// input into Freqtrade's futures notation BASE/QUOTE:SUFFIX, comparing pairs and small
// list helpers. Used by the pair editor and the bot endpoints. Pure functions, no locks,
// safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <memory>
#include <vector>

#include "models/bot.h"
#include "sys/error.h"

namespace morvik::pairs {

// Path-parser failures; the endpoints send these texts with status 400.
inline constexpr const char* kMsgInvalidAliasPath = "invalid alias path";
inline constexpr const char* kMsgInvalidAliasSegment = "invalid alias segment";
inline constexpr const char* kMsgInvalidAliasEncoding = "invalid alias encoding";
inline constexpr const char* kMsgInvalidPairsPath = "invalid pairs path";
inline constexpr const char* kMsgMissingPairsSegment = "missing /pairs segment";
inline constexpr const char* kMsgMissingAliasSegment = "missing alias segment";
inline constexpr const char* kMsgInvalidPairEncoding = "invalid pair encoding";

// Normaliser failures (user texts).
inline constexpr const char* kMsgEmptyPair = "交易对不能为空";
inline constexpr const char* kMsgOnlyUSDT = "不能只输入 USDT 作为交易对";

// The alias of "/api/bots/<alias>", its one segment unescaped.
sys::Result<std::string> ParseAliasOnly(std::string_view path);

struct PairsPath {
  std::string alias;
  std::string pair;      // exactly as unescaped, not normalised
  bool hasPair = false;  // a pair segment was present
};

// "/api/bots/<alias>/pairs" and "/api/bots/<alias>/pairs/<pair>"; the pair segment may
// itself hold "/" (BTC/USDT:USDT). Alias and pair are unescaped once as path segments.
sys::Result<PairsPath> ParsePairsPath(std::string_view path);

// Whole-text match of ^[A-Z0-9]+/[A-Z0-9]+:[A-Z0-9]+$.
bool IsValidFreqtradePair(std::string_view pair);

// Free input to a canonical candidate (btcusdt -> BTC/USDT:USDT). The result of the
// filling rules is not validated here: callers check it with IsValidFreqtradePair.
sys::Result<std::string> NormalizePairInput(std::string_view input);

// Surrounding white space removed (Go's strings.TrimSpace: ASCII and Unicode blanks).
std::string TrimInput(std::string_view s);

// The comparison key: surrounding white space removed, letters upper-cased.
std::string NormalizePairKey(std::string_view pair);

struct PairMatch {
  int64_t index = -1;  // -1: no match
  std::string stored;  // the element exactly as stored
};
PairMatch FindPairIndex(const std::vector<std::string>& pairs, std::string_view candidate);

std::vector<std::string> ClonePairSlice(const std::vector<std::string>& pairs);
// A new list without the element at index; an unchanged copy for an index outside the list.
std::vector<std::string> RemovePairAt(const std::vector<std::string>& pairs, int64_t index);

// Aliases of every bot whose Path equals path byte for byte (absent records skipped), in
// no particular order. Caller holds the fleet lock.
std::vector<std::string> FindBotsWithSharedConfig(
    const std::unordered_map<std::string, std::shared_ptr<models::Bot>>& bots,
    const std::string& path);

}  // namespace morvik::pairs
