// An in-process API server on 127.0.0.1:<free port> for HTTP tests: the real top-level
// handler (router, guards, handlers) over the real server, with a fleet and a login
// manager published in the process-wide references.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "app/controller.h"
#include "app/runtime_refs.h"
#include "auth/auth_manager.h"
#include "net/client.h"
#include "net/server.h"

namespace morvik::testing {

class ApiServer {
 public:
  ApiServer() {
    auto mgr = std::make_shared<state::Manager>();
    bm_ = std::make_shared<app::BotManager>(mgr);
    app::setBotManager(bm_);
    models::AuthConfig ac;
    ac.Secret = "test-secret";
    ac.Users.push_back({"admin", "adminpw", "", "", {"admin"}});
    ac.Users.push_back({"viewer", "viewerpw", "", "", {}});
    auto am = auth::Setup(&ac, {});
    if (am.ok()) app::setAuthManager(*am);
    server_ = std::make_unique<net::Server>(app::buildHTTPHandler().first);
    (void)server_->Listen("127.0.0.1:0");
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~ApiServer() {
    (void)server_->Shutdown(std::chrono::seconds(5));
    thread_.join();
    app::setAuthManager(nullptr);
    app::setBotManager(nullptr);
  }

  state::Manager& fleet() { return bm_->manager(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

  net::ClientResponse Do(const std::string& method, const std::string& path, net::Header h = {},
                         const std::string& body = "") const {
    auto r = client_.Do(method, url(path), h, body);
    return r.ok() ? *r : net::ClientResponse{};
  }

  // A login token of the user (via the login endpoint).
  std::string Token(const std::string& user, const std::string& pw) const {
    net::Header h;
    h.Set("Content-Type", "application/json");
    auto r = Do("POST", "/api/login", h, R"({"username":")" + user + R"(","password":")" + pw + R"("})");
    std::string cookie = r.header.Get("Set-Cookie");
    size_t eq = cookie.find('='), semi = cookie.find(';');
    return eq == std::string::npos ? "" : cookie.substr(eq + 1, semi - eq - 1);
  }

 private:
  std::shared_ptr<app::BotManager> bm_;
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
  net::Client client_{net::ClientOptions{std::chrono::seconds(10), false, 0}};
};

}  // namespace morvik::testing
