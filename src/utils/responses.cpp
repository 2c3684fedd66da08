#include "utils/responses.h"

namespace morvik::utils {

void WriteJSONSuccess(net::ResponseWriter& w, int status, const ojson& data) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  ojson env = ojson::object();
  env["data"] = data;
  env["success"] = true;
  w.Write(EncodeJSON(env));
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
