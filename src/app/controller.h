// The in-process HTTP server of a serve process: builds the top-level handler (API router
// under /api, web clients elsewhere), serves on the configured address in a background
// task, reports status and stops in an orderly way (5-second deadline). Also the address
// helpers the menu uses to reach a running service. `mu` guards every field.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "net/http.h"
#include "sys/error.h"

namespace morvik::net {
class Server;
}

namespace morvik::app {

struct ServiceStatus {
  bool Running = false;
  std::string Address;
  std::string StaticSource;
  std::chrono::system_clock::time_point StartTime{};  // epoch = never started
  sys::Error LastError;
  bool ManagedExternally = false;
  int64_t BotCount = 0;
  std::string Version;
};

class HTTPServiceController {
 public:
  HTTPServiceController() = default;
  ~HTTPServiceController();

  sys::Status Start();
  sys::Status Stop();
  // Completes when serving ends; already complete when stopped.
  std::shared_future<void> WaitChan();
  sys::Error LastError();
  ServiceStatus Status();

 private:
  std::mutex mu_;
  std::shared_ptr<net::Server> server_;
  std::string staticSource_;
  std::chrono::system_clock::time_point startTime_{};
  sys::Error lastError_;
  bool running_ = false;
  std::shared_future<void> doneCh_;  // invalid = none
  std::thread servingTask_;
};

std::shared_ptr<HTTPServiceController> getActiveController();
void setActiveController(std::shared_ptr<HTTPServiceController> c);

// Serves in the foreground until the server stops; writes the daemon lock file when this
// process is a daemon child. Returns the serving error, none after an orderly stop.
sys::Status runHTTPServerBlocking();

// The top-level handler and a description of where the web clients come from.
std::pair<net::Handler, std::string> buildHTTPHandler();

std::string formatLocalHTTPAddress(const std::string& listenAddr);
// (host, port, error) with the menu's defaults: 127.0.0.1 and 7888.
std::tuple<std::string, std::string, sys::Error> splitHostPort(const std::string& listenAddr);
bool detectExternalService(const std::string& listenAddr);

}  // namespace morvik::app
