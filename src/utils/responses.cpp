/*
 * Writes API replies as JSON. Success bodies wrap the MarshalJSON bytes of the data in a fixed
 * envelope. Error bodies are built as an ordered object, so "error" comes before "success". Each
 * function sets the JSON content type before anything is written.
 */
#include "utils/responses.h"

namespace morvik::utils {

void WriteJSONSuccess(net::ResponseWriter& w, int status, const ojson& data) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(SuccessEnvelope(MarshalJSON(data)));
}

std::string SuccessEnvelope(std::string_view encodedData) {
  // Built around the already encoded value: no copy of the value's tree.
  std::string body;
  // 26 covers the 25 bytes of fixed wrapper text, so the three appends fit without regrowing the
  // string.
  body.reserve(encodedData.size() + 26);
  body += "{\"data\":";
  body += encodedData;
  body += ",\"success\":true}\n";
  return body;
}

void WriteJSONError(net::ResponseWriter& w, int status, std::string_view message) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  ojson env = ojson::object();
  env["error"] = std::string(message);
  env["success"] = false;
  w.Write(EncodeJSON(env));
}

void SendJSONResponse(net::ResponseWriter& w, const ojson& value) {
  w.header().Set("Content-Type", "application/json");
  w.Write(EncodeJSON(value));
}

}  // namespace morvik::utils
