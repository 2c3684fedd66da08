// bcrypt password hashing and checking through libxcrypt. Hashing refuses what bcrypt would
// silently cut (more than 72 bytes) or cannot carry (a NUL byte). Thread-safe; each call
// costs one full bcrypt round (~50-100 ms at cost 10).
#pragma once

#include <string>
#include <string_view>

#include "sys/error.h"

namespace morvik::auth {

inline constexpr int kBcryptCost = 10;
inline constexpr size_t kBcryptMaxPasswordBytes = 72;

// A fresh "$2b$" hash of password at the given cost.
sys::Result<std::string> HashPassword(std::string_view password, int cost = kBcryptCost);

// True when password matches a "$2a$", "$2b$" or "$2y$" hash; any other hash, a malformed
// one or a password with a NUL byte never matches. The final comparison is constant-time.
bool CheckPassword(std::string_view hash, std::string_view password);

}  // namespace morvik::auth
