// Test helpers around the stand-in compose tool in tests/fakes: a private directory with
// its call log and state, the runner settings that find it, and readers for the log.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "docker/compose_runner.h"
#include "support/test_support.h"

namespace morvik::testing {

class FakeCompose {
 public:
  FakeCompose() = default;

  // PATH holds only the stand-ins and the system directories (no widening), so nothing
  // else named docker on this machine is ever found.
  docker::RunnerConfig Config(std::vector<std::string> extraEnv = {},
                              std::chrono::nanoseconds limit = std::chrono::seconds(30)) const {
    std::vector<std::string> env = {std::string("PATH=") + MORVIK_FAKES_DIR + ":/usr/bin:/bin",
                                    "FAKE_COMPOSE_LOG=" + LogPath()};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return {.env = env, .timeLimit = limit, .widenPath = false};
  }

  std::string LogPath() const { return dir_.Join("calls.log"); }

  // One entry per call: {"prog", "argv", "cwd", "path"}.
  std::vector<nlohmann::json> Calls() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(dir_.Read("calls.log"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  // The argv of each call after "-f <file>", joined by blanks: "start", "up -d".
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) {
      std::string text;
      bool skip = false;
      for (size_t i = 0; i < c["argv"].size(); ++i) {
        std::string a = c["argv"][i];
        if (skip) {
          skip = false;
          continue;
        }
        if (a == "-f") {
          skip = true;
          continue;
        }
        if (a == "compose" && i == 0) continue;
        if (!text.empty()) text += ' ';
        text += a;
      }
      out.push_back(text);
    }
    return out;
  }

  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

// A compose file of one service with the given image line (indented under the service).
inline std::string ComposeText(const std::string& service, const std::string& imageLine) {
  return "services:\n  " + service + ":\n    " + imageLine + "\n    container_name: " + service +
         "\n    restart: unless-stopped\n";
}

// Polls until pred holds or the limit passes; returns pred's last value.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace morvik::testing
