// The pieces of a session token: unpadded URL-safe base64 and the HMAC-SHA256 signature over
// the raw random bytes. Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvik::auth {

// RFC 4648 section 5 alphabet, no padding.
std::string Base64URLEncode(std::string_view bytes);
// Strict: only the URL-safe alphabet, no padding, no line breaks, unused low bits zero,
// so every token has exactly one spelling.
std::optional<std::string> Base64URLDecode(std::string_view text);

// HMAC-SHA256 of data under key (32 raw bytes).
std::string ComputeSignature(std::string_view key, std::string_view data);

// Equal length and equal bytes, judged without an early exit.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace morvik::auth
