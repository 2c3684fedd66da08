/*
 * Decodes the JSON bodies of the pair endpoints into a text map or a BatchPairsRequest. Each body
 * is parsed once with nlohmann ordered_json, and the types are then checked by hand to reproduce
 * Go-style error texts.
 */
#include "pairs/pair_requests.h"

#include <nlohmann/json.hpp>

#include "utils/json.h"

#include <cctype>

namespace morvik::pairs {

namespace {

using Json = nlohmann::ordered_json;

sys::Result<Json> parseBody(std::string_view body) {
  // A body of only blanks is reported as "EOF" before parsing, so it never shows the parser's own
  // message.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return sys::Error::New("EOF");
  try {
    return Json::parse(body);
  } catch (const Json::parse_error& e) {
    return sys::Error::New(e.what());
  }
}

// The member a Go struct field would take (see utils::FindGoField).
const Json* field(const Json& obj, std::string_view name) { return utils::FindGoField(obj, name); }

sys::Status readStringArray(const Json& obj, const char* key, std::vector<std::string>& out) {
  const Json* it = field(obj, key);
  // A missing key or a null value leaves out untouched, so the field stays empty.
  if (!it || it->is_null()) return sys::Ok();
  if (!it->is_array()) return sys::Errorf("json: cannot unmarshal {} into field {}", it->type_name(), key);
  for (const auto& e : *it) {
    if (e.is_null()) {
      // A null element becomes an empty string, which NormalizeBatchAliases and
      // NormalizeBatchPairs later drop.
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      // One non-string element fails the whole request, and the elements already appended are
      // discarded along with req.
      return sys::Errorf("json: cannot unmarshal {} into field {} of type string", e.type_name(), key);
    }
  }
  return sys::Ok();
}

}  // namespace

sys::Result<std::map<std::string, std::string>> DecodeStringMap(std::string_view body) {
  auto parsed = parseBody(body);
  if (!parsed.ok()) return parsed.error();
  std::map<std::string, std::string> out;
  // A top-level null decodes to an empty map without error.
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return sys::Errorf("json: cannot unmarshal {} into a text map", parsed->type_name());
  for (const auto& [k, v] : parsed->items()) {
    if (v.is_null()) {
      out[k] = "";
    } else if (v.is_string()) {
      out[k] = v.get<std::string>();
    } else {
      return sys::Errorf("json: cannot unmarshal {} into a text value", v.type_name());
    }
  }
  return out;
}

sys::Result<BatchPairsRequest> DecodeBatchPairsRequest(std::string_view body) {
  auto parsed = parseBody(body);
  if (!parsed.ok()) return parsed.error();
  BatchPairsRequest req;
  if (parsed->is_null()) return req;
  if (!parsed->is_object()) {
    return sys::Errorf("json: cannot unmarshal {} into the batch request", parsed->type_name());
  }
  if (auto st = readStringArray(*parsed, "aliases", req.aliases); !st.ok()) return st.error();
  if (auto st = readStringArray(*parsed, "pairs", req.pairs); !st.ok()) return st.error();
  return req;
}

}  // namespace morvik::pairs
