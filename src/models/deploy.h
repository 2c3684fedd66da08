// The deployment request and result exchanged with the deployment endpoints.
#pragma once

#include <cstdint>
#include <string>

#include "utils/json.h"

namespace morvik::models {

// Serialised by DeployRequestJSON under the keys user_id, zone, direction and timeframe.
struct DeployRequest {
  std::string UserID;
  std::string Zone;
  std::string Direction;
  std::string Timeframe;
};

struct DeployResult {
  bool Success = false;
  std::string Alias;
  int64_t Port = 0;
  std::string Strategy;
  std::string ContainerName;
  std::string DBName;
  std::string Error;  // left out when empty
};

inline utils::ojson DeployRequestJSON(const DeployRequest& r) {
  return utils::ojson{{"user_id", r.UserID}, {"zone", r.Zone}, {"direction", r.Direction},
                      {"timeframe", r.Timeframe}};
}

// Every field except error is always present. error appears only when it is non-empty, so a
// successful result has no error key.
inline utils::ojson DeployResultJSON(const DeployResult& r) {
  utils::ojson j{{"success", r.Success},         {"alias", r.Alias},   {"port", r.Port},
                 {"strategy", r.Strategy},       {"container_name", r.ContainerName},
                 {"db_name", r.DBName}};
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

}  // namespace morvik::models
