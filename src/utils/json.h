// The one JSON encoder for everything the system sends or writes: compact, keys in the
// order of the value (records use ordered_json; maps must be inserted sorted or use
// nlohmann::json), "<" ">" "&" and U+2028/U+2029 escaped, shortest float form without a
// trailing ".0". Pure functions, thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace morvik::utils {

using ojson = nlohmann::ordered_json;

// The bytes of v, without a trailing newline.
std::string MarshalJSON(const ojson& v);
std::string MarshalJSON(const nlohmann::json& v);

// MarshalJSON plus one newline, as a reply body is written.
std::string EncodeJSON(const ojson& v);

// The shortest text that reads back as the same double, Go style (2 -> "2", 1e21 -> "1e+21").
std::string FormatFloat(double d);

// The member a Go struct field named `name` takes when a request body is decoded: keys match
// without regard to ASCII letter case, and of several matching keys the last one wins.
// nullptr when obj has none (or is not an object).
const ojson* FindGoField(const ojson& obj, std::string_view name);

// Appends s as a JSON string literal (quotes included) with HTML escaping.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace morvik::utils
