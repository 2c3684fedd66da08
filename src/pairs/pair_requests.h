// Request bodies of the pair endpoints, decoded with Go encoding/json rules: unknown keys
// ignored, a value of the wrong type fails, null leaves a field unset, an empty body fails
// with "EOF". Pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"

namespace morvik::pairs {

// A JSON object whose values are all texts (null values read as "").
sys::Result<std::map<std::string, std::string>> DecodeStringMap(std::string_view body);

struct BatchPairsRequest {
  std::vector<std::string> aliases;
  std::vector<std::string> pairs;
};
sys::Result<BatchPairsRequest> DecodeBatchPairsRequest(std::string_view body);

}  // namespace morvik::pairs
