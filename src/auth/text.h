// Text rules of login names and passwords: white space trimmed by Unicode's notion of space,
// names compared by their Unicode lower-case form. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace morvik::auth {

// Removes leading and trailing Unicode white space (ASCII blanks, NEL, NBSP, the Z spaces).
std::string TrimSpace(std::string_view s);

// Lower-case form of UTF-8 text, code point by code point; an invalid byte becomes U+FFFD.
std::string ToLower(std::string_view s);

// Control characters replaced by escapes, so one value cannot break a log line in two.
std::string LogSafe(std::string_view s);

}  // namespace morvik::auth
