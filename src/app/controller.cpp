#include "app/controller.h"

#include "app/daemon.h"
#include "app/frontend.h"
#include "app/router.h"
#include "app/runtime_refs.h"
#include "net/mux.h"
#include "net/server.h"
#include "sys/tcp.h"
#include "utils/diag.h"

namespace morvik::app {
namespace {

// Used by both Stop and the destructor as the graceful shutdown limit.
constexpr auto kShutdownDeadline = std::chrono::seconds(5);

// Guards only gActiveController; it is separate from any controller's own mu_.
std::mutex gActiveControllerMu;
std::shared_ptr<HTTPServiceController> gActiveController;

// A new, already satisfied future, so a caller waiting on a stopped controller returns at once
// instead of waiting on an invalid future.
std::shared_future<void> completedSignal() {
  std::promise<void> p;
  p.set_value();
  return p.get_future().share();
}

}  // namespace

// The server is copied out under the lock and shut down unlocked, because the serving task takes
// mu_ on its error path; the task captures this, so it is joined before the object goes away.
HTTPServiceController::~HTTPServiceController() {
  std::shared_ptr<net::Server> srv;
  {
    std::lock_guard lock(mu_);
    srv = server_;
  }
  if (srv) (void)srv->Shutdown(kShutdownDeadline);
  if (servingTask_.joinable()) servingTask_.join();
}

sys::Status HTTPServiceController::Start() {
  std::lock_guard lock(mu_);
  // A second Start while running returns an error and leaves the current server untouched.
  if (running_) return sys::Error::New("服务已在运行");
  auto [handler, staticSource] = buildHTTPHandler();
  std::string addr = getAPIListenAddr();
  auto srv = std::make_shared<net::Server>(std::move(handler));
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> doneCh = done->get_future().share();

  if (servingTask_.joinable()) servingTask_.join();  // a previous run has ended by now
  // Listening happens here so the bound socket exists before Start returns; a failure is
  // still reported the way a serving failure is: through lastError and the completion signal.
  sys::Status listened = srv->Listen(addr);
  // The task fulfils done on the error path and on an orderly close alike. A result of
  // ErrServerClosed, which Shutdown produces, is not recorded. It resets server_ only when server_
  // still holds this run's server.
  servingTask_ = std::thread([this, srv, done, listened] {
    sys::Status st = listened.ok() ? srv->Serve() : listened;
    if (!st.ok() && !sys::Is(st.error(), net::kErrServerClosed)) {
      utils::DiagPrintf("[diag:server] error={}\n", st.error());
      std::lock_guard l(mu_);
      lastError_ = st.error();
      running_ = false;
      if (server_ == srv) server_.reset();
    }
    done->set_value();
  });

  // Start still holds mu_ here, so a serving task that fails at once can record its error and
  // clear running_ only after these assignments.
  server_ = srv;
  staticSource_ = staticSource;
  startTime_ = std::chrono::system_clock::now();
  lastError_ = sys::Error();
  running_ = true;
  doneCh_ = doneCh;
  utils::DiagPrintf("[diag:server] action=starting addr=http://localhost{} static_source={}\n", addr,
                    staticSource);
  return sys::Ok();
}

// Marks the service stopped and clears server_ and doneCh_ before shutting down, so a concurrent
// second Stop gets the not-running error instead of shutting the server down twice.
sys::Status HTTPServiceController::Stop() {
  std::shared_ptr<net::Server> srv;
  std::shared_future<void> done;
  {
    std::lock_guard lock(mu_);
    if (!running_ || !server_) return sys::Error::New("服务未运行");
    srv = server_;
    done = doneCh_;
    running_ = false;
    server_.reset();
    doneCh_ = std::shared_future<void>();
  }
  if (auto st = srv->Shutdown(kShutdownDeadline); !st.ok() && !sys::Is(st.error(), net::kErrServerClosed)) {
    return st;
  }
  if (done.valid()) done.wait();
  std::fputs("[cli] 服务已停止\n", stdout);
  std::fflush(stdout);
  return sys::Ok();
}

std::shared_future<void> HTTPServiceController::WaitChan() {
  std::lock_guard lock(mu_);
  return doneCh_.valid() ? doneCh_ : completedSignal();
}

sys::Error HTTPServiceController::LastError() {
  std::lock_guard lock(mu_);
  return lastError_;
}

ServiceStatus HTTPServiceController::Status() {
  ServiceStatus st;
  {
    std::lock_guard lock(mu_);
    st.Running = running_;
    st.StaticSource = staticSource_;
    st.StartTime = startTime_;
    st.LastError = lastError_;
  }
  st.Address = getAPIListenAddr();
  // When this controller is not serving but something accepts a connection on the configured
  // address within 500 ms, the service is reported as running and externally managed, with any
  // stored error cleared.
  if (!st.Running && detectExternalService(st.Address)) {
    st.Running = true;
    st.ManagedExternally = true;
    st.LastError = sys::Error();
  }
  return st;
}

std::shared_ptr<HTTPServiceController> getActiveController() {
  std::lock_guard lock(gActiveControllerMu);
  return gActiveController;
}

void setActiveController(std::shared_ptr<HTTPServiceController> c) {
  std::lock_guard lock(gActiveControllerMu);
  gActiveController = std::move(c);
}

// The controller is published only after Start succeeds, and it is unpublished and the lock file
// removed only after serving ends. A failed lock-file write is logged and serving carries on.
sys::Status runHTTPServerBlocking() {
  auto c = std::make_shared<HTTPServiceController>();
  if (auto st = c->Start(); !st.ok()) return st;
  setActiveController(c);
  bool lockWritten = false;
  if (runningAsManagedDaemon()) {
    if (auto st = writeManagedDaemonLock(c->Status().Address); !st.ok()) {
      utils::DiagPrintf("[diag:daemon-lock] action=create error={}\n", st.error());
    } else {
      lockWritten = true;
    }
  }
  ServiceStatus st = c->Status();
  utils::DiagPrintf("[diag:server] action=starting addr=http://localhost{} static_source={}\n", st.Address,
                    st.StaticSource);
  c->WaitChan().wait();
  setActiveController(nullptr);
  if (lockWritten) clearManagedDaemonLock();
  sys::Error err = c->LastError();
  if (err) return err;
  return sys::Ok();
}

// Both "/api" and "/api/" are registered so the bare path and every subpath reach the router;
// every other path goes to the web-client handler, or to a fixed 404 when that handler cannot be
// built.
std::pair<net::Handler, std::string> buildHTTPHandler() {
  net::ServeMux mux;
  (void)mux.Handle("/api", apiRouter);
  (void)mux.Handle("/api/", apiRouter);
  std::string source;
  auto fe = getFrontendHandler();
  if (!fe.ok()) {
    utils::DiagPrintf("[diag:frontend-server] status=skip reason=unavailable error={}\n", fe.error());
    (void)mux.Handle("/", [](net::ResponseWriter& w, net::Request&) { net::HTTPError(w, "404 page not found", 404); });
    source = "unavailable";
  } else {
    utils::DiagPrintf("[diag:frontend-server] status=ready source={}\n", fe->source);
    (void)mux.Handle("/", fe->handler);
    source = fe->source;
  }
  return {net::Handler(mux), source};
}

std::tuple<std::string, std::string, sys::Error> splitHostPort(const std::string& addr) {
  if (addr.empty()) return {"127.0.0.1", "7888", {}};
  if (addr[0] == ':') {
    std::string port = addr.substr(1);
    return {"127.0.0.1", port.empty() ? "7888" : port, {}};
  }
  std::string host, port;
  if (addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos) {
      return {"127.0.0.1", "7888", sys::Errorf("address {}: missing ']' in address", addr)};
    }
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      return {"127.0.0.1", "7888", sys::Errorf("address {}: missing port in address", addr)};
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) {
      return {"127.0.0.1", "7888", sys::Errorf("address {}: missing port in address", addr)};
    }
    if (addr.find(':') != colon) {
      return {"127.0.0.1", "7888", sys::Errorf("address {}: too many colons in address", addr)};
    }
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  if (port.empty()) port = "7888";
  return {host, port, {}};
}

std::string formatLocalHTTPAddress(const std::string& listenAddr) {
  auto [host, port, err] = splitHostPort(listenAddr);
  if (err) {
    host = "127.0.0.1";
    port = "7888";
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + port;
}

// A malformed address counts as no external service rather than as an error.
bool detectExternalService(const std::string& listenAddr) {
  auto [host, port, err] = splitHostPort(listenAddr);
  if (err) return false;
  return sys::CanConnect(host, port, std::chrono::milliseconds(500));
}

}  // namespace morvik::app
