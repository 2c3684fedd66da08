/*
 * Parses the alias and pair parts of /api/bots/ request paths, normalises user-typed pair strings,
 * and supplies the list helpers the editor uses. Normalisation trims Unicode white space,
 * upper-cases ASCII letters and fills in a USDT quote and settlement. Matching uses only the trim
 * and the upper-casing, so stored and requested pairs compare equal regardless of spacing and
 * case.
 */
#include "pairs/pair_rules.h"

#include <re2/re2.h>

#include "net/http.h"

namespace morvik::pairs {

namespace {

constexpr std::string_view kBotsPrefix = "/api/bots/";

const RE2& freqtradePairPattern() {
  // The pattern is compiled once, on first use. It allows only ASCII capitals and digits, so any
  // non-ASCII byte left by upper() makes the match fail.
  static const RE2 re("^[A-Z0-9]+/[A-Z0-9]+:[A-Z0-9]+$");
  return re;
}

// Length of the white-space character that starts (or ends) s, 0 when there is none.
// The set is Go's unicode.IsSpace, so a full-width blank typed with a Chinese input
// method is trimmed like an ASCII one.
size_t leadingSpaceLen(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  // The one-byte set is the space plus the control characters from tab through carriage return.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2 && c == 0xC2) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    if (d == 0x85 || d == 0xA0) return 2;
  }
  if (s.size() >= 3) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    unsigned char e = static_cast<unsigned char>(s[2]);
    if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;                 // U+1680
    if (c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) {
      return 3;                                                         // U+2000-200A, 2028, 2029, 202F
    }
    if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;                 // U+205F
    if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;                 // U+3000
  }
  return 0;
}

size_t trailingSpaceLen(std::string_view s) {
  // Suffixes of one, two and three bytes are tried, and the first that is exactly one space
  // character is accepted. A trailing multi-byte blank is therefore removed whole, while a lone
  // trailing continuation byte is kept.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (leadingSpaceLen(tail) == n) return n;
  }
  return 0;
}

std::string trimSpace(std::string_view s) {
  while (size_t n = leadingSpaceLen(s)) s.remove_prefix(n);
  while (size_t n = trailingSpaceLen(s)) s.remove_suffix(n);
  return std::string(s);
}

std::string upper(std::string s) {
  for (char& c : s) {
    // Only ASCII letters change; every other byte passes through untouched.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

sys::Result<std::string> ParseAliasOnly(std::string_view path) {
  if (path.substr(0, kBotsPrefix.size()) != kBotsPrefix) {
    return sys::Error::New(kMsgInvalidAliasPath);
  }
  std::string_view rest = path.substr(kBotsPrefix.size());
  // The slash check runs before unescaping, so only one raw segment is accepted. "/api/bots/a/b"
  // fails, while "/api/bots/my%20bot" gives "my bot".
  if (rest.empty() || rest.find('/') != std::string_view::npos) {
    return sys::Error::New(kMsgInvalidAliasSegment);
  }
  auto alias = net::PathUnescape(rest);
  if (!alias || alias->empty()) return sys::Error::New(kMsgInvalidAliasEncoding);
  return *alias;
}

sys::Result<PairsPath> ParsePairsPath(std::string_view path) {
  if (path.substr(0, kBotsPrefix.size()) != kBotsPrefix) {
    return sys::Error::New(kMsgInvalidPairsPath);
  }
  std::string_view rest = path.substr(kBotsPrefix.size());
  // The first "/pairs" splits the alias from the pair. For example,
  // "/api/bots/my%20bot/pairs/BTC%2FUSDT:USDT" gives alias "my bot" and pair "BTC/USDT:USDT".
  size_t at = rest.find("/pairs");
  if (at == std::string_view::npos) return sys::Error::New(kMsgMissingPairsSegment);
  std::string_view aliasPart = rest.substr(0, at);
  std::string_view remainder = rest.substr(at + std::string_view("/pairs").size());

  if (!aliasPart.empty() && aliasPart.back() == '/') aliasPart.remove_suffix(1);
  if (aliasPart.empty()) return sys::Error::New(kMsgMissingAliasSegment);
  auto alias = net::PathUnescape(aliasPart);
  if (!alias || alias->empty()) return sys::Error::New(kMsgInvalidAliasEncoding);

  PairsPath out;
  out.alias = std::move(*alias);
  if (!remainder.empty() && remainder.front() == '/') remainder.remove_prefix(1);
  // A path ending in "/pairs" or "/pairs/" returns the alias with hasPair left false.
  if (remainder.empty()) return out;
  auto pair = net::PathUnescape(remainder);
  if (!pair || pair->empty()) return sys::Error::New(kMsgInvalidPairEncoding);
  out.pair = std::move(*pair);
  out.hasPair = true;
  return out;
}

bool IsValidFreqtradePair(std::string_view pair) {
  return !pair.empty() && RE2::FullMatch(pair, freqtradePairPattern());
}

sys::Result<std::string> NormalizePairInput(std::string_view input) {
  std::string text = upper(trimSpace(input));
  if (text.empty()) return sys::Error::New(kMsgEmptyPair);
  if (text == "USDT") return sys::Error::New(kMsgOnlyUSDT);
  if (IsValidFreqtradePair(text)) return text;

  // Traces: "eth/usdt" becomes "ETH/USDT:USDT", "ethusdt" loses its USDT tail and becomes
  // "ETH/USDT:USDT", and "eth" falls through to get "/USDT:USDT" appended.
  size_t slash = text.find('/');
  if (slash != std::string::npos && text.find(':') == std::string::npos &&
      text.find('/', slash + 1) == std::string::npos && text.substr(slash + 1) == "USDT") {
    return text + ":USDT";
  }
  constexpr std::string_view kQuote = "USDT";
  if (text.size() >= kQuote.size() && text.compare(text.size() - kQuote.size(), kQuote.size(), kQuote) == 0) {
    std::string base = text.substr(0, text.size() - kQuote.size());
    if (base.empty()) return sys::Error::New(kMsgOnlyUSDT);
    return base + "/USDT:USDT";
  }
  // The result is not always valid: "BTC/ETH" ends up as "BTC/ETH/USDT:USDT", so callers still
  // check it with IsValidFreqtradePair.
  return text + "/USDT:USDT";
}

std::string NormalizePairKey(std::string_view pair) { return upper(trimSpace(pair)); }

std::string TrimInput(std::string_view s) { return trimSpace(s); }

PairMatch FindPairIndex(const std::vector<std::string>& pairs, std::string_view candidate) {
  PairMatch m;
  std::string key = NormalizePairKey(candidate);
  // An empty list, or a candidate that trims to nothing, returns the default PairMatch. Otherwise
  // the first entry with the same key wins: "btc/usdt:usdt" finds a stored "BTC/USDT:USDT", but
  // "btc" does not.
  if (pairs.empty() || key.empty()) return m;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (NormalizePairKey(pairs[i]) == key) {
      m.index = static_cast<int64_t>(i);
      m.stored = pairs[i];
      return m;
    }
  }
  return m;
}

std::vector<std::string> ClonePairSlice(const std::vector<std::string>& pairs) { return pairs; }

std::vector<std::string> RemovePairAt(const std::vector<std::string>& pairs, int64_t index) {
  std::vector<std::string> out;
  // An out-of-range index returns an unchanged copy instead of failing.
  if (index < 0 || index >= static_cast<int64_t>(pairs.size())) return pairs;
  out.reserve(pairs.size() - 1);
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (static_cast<int64_t>(i) != index) out.push_back(pairs[i]);
  }
  return out;
}

std::vector<std::string> FindBotsWithSharedConfig(
    const std::unordered_map<std::string, std::shared_ptr<models::Bot>>& bots,
    const std::string& path) {
  std::vector<std::string> out;
  // The order follows the unordered map and is unspecified. Null records are skipped.
  for (const auto& [alias, bot] : bots) {
    if (bot && bot->Path == path) out.push_back(alias);
  }
  return out;
}

}  // namespace morvik::pairs
