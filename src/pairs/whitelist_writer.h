// The in-place rewrite of the "pair_whitelist" array of a bot's Freqtrade config.json:
// only the lines of the array's items are replaced, every other byte of the file is kept
// (CRLF line endings included). Used by the pair editor, which holds the per-file lock of
// the path around each call; the writer itself takes no lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"

namespace morvik::pairs {

// The new file content with pairs as the whitelist, or "pair_whitelist not found in
// <path>" / "pair_whitelist closing bracket not found in <path>" when the array cannot be
// located safely. An array that opens or closes on a line together with other text (for
// example `"pair_whitelist": [],`) is rewritten into one item per line; the array's end is
// found by reading its JSON tokens, so a later array is never taken for its end.
// path only names the file in error texts.
sys::Result<std::string> RewritePairWhitelist(std::string_view content,
                                              const std::vector<std::string>& pairs,
                                              std::string_view path);

// Reads path, rewrites its whitelist and replaces the file through a temporary file in the
// same directory and a rename (mode kept; a symlinked config.json keeps its link and its
// target is replaced), so a failed write never leaves a truncated file. Nothing is written
// when the read or the search fails.
sys::Status WritePairsToJSON(const std::string& path, const std::vector<std::string>& pairs);

}  // namespace morvik::pairs
