// Small text helpers with Go's strings semantics (TrimSpace, Split, EqualFold).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvik::utils {

std::string TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, char sep);  // "" -> {""}
bool EqualFold(std::string_view a, std::string_view b);          // ASCII case-insensitive
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);

}  // namespace morvik::utils
