// The JSON envelope of API replies: {"data":…,"success":true} / {"error":…,"success":false},
// Content-Type application/json, one trailing newline. Touches only the given response.
#pragma once

#include <string_view>

#include "net/http.h"
#include "utils/json.h"

namespace morvik::utils {

void WriteJSONSuccess(net::ResponseWriter& w, int status, const ojson& data);
// The success body around data already encoded by MarshalJSON (for replies kept ready-made).
std::string SuccessEnvelope(std::string_view encodedData);
void WriteJSONError(net::ResponseWriter& w, int status, std::string_view message);
// The value itself, no envelope, no explicit status (200 on first write).
void SendJSONResponse(net::ResponseWriter& w, const ojson& value);

}  // namespace morvik::utils
