/*
 * Drives the HTTP API in process through the ApiServer fixture, whose Do sends a method, path,
 * headers and optional body and returns status, headers and body. The tests cover routing,
 * cross-origin checks, the local-or-admin guard on system routes, login cookies, config reload and
 * the service controller's lifecycle. RouterTest seeds bot a1 into the fleet before each test and
 * keeps an admin bearer token for auth(). Several tests change process-wide state such as
 * environment variables, the working directory, the global auth manager and the API listen
 * address.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/controller.h"
#include "app/cors.h"
#include "app/runtime_refs.h"
#include "app/system_http.h"
#include "app/api_server.h"
#include "support/test_support.h"

namespace morvik::app {
namespace {

using testing::ApiServer;

// Builds a bot whose config path sits under /nonexistent/, so its config file can never be read;
// for a1 the path is /nonexistent/a1/config.json, which the route table expects echoed back
// unchanged.
std::shared_ptr<models::Bot> bot(const std::string& alias) {
  auto b = std::make_shared<models::Bot>();
  b->Alias = alias;
  b->Path = "/nonexistent/" + alias + "/config.json";
  return b;
}

class RouterTest : public ::testing::Test {
 protected:
  // The fleet keeps a bot map and a separate alias order list; both are filled under the exclusive
  // lock so a1 appears in listings and by-alias routes.
  void SetUp() override {
    auto& m = srv.fleet();
    std::unique_lock lock(m.Mutex());
    m.AddBot("a1", bot("a1"));
    m.AppendAlias("a1");
  }
  net::Header auth() const {
    net::Header h;
    h.Set("Authorization", "Bearer " + adminToken);
    return h;
  }
  ApiServer srv;
  // Initialised after srv because members are constructed in declaration order; placed above srv,
  // it would call Token on a server not yet built.
  std::string adminToken = srv.Token("admin", "adminpw");
};

// Each row fixes one request and its expected reply. Unrouted paths and wrong methods yield 404 on
// some routes and 405 on others, with or without CORS headers depending on which handler answered,
// so every row states both. OPTIONS on a cross-origin route gets 200 and an empty body before any
// login check. /api/bots/a%25zz decodes to a%zz, which is no valid escape, hence 400; /apix lies
// outside the /api prefix and gets the server's default 404 text.
TEST_F(RouterTest, RouteTableMethodsAndReplies) {
  ASSERT_FALSE(adminToken.empty());
  struct Case {
    const char* method;
    const char* path;
    bool authed;
    int status;
    const char* body;  // expected prefix of the body
    bool cors;         // the cross-origin wrapper ran (its method list is present)
  } cases[] = {
      {"GET", "/api/login", false, 404, "Not found\n", false},
      {"OPTIONS", "/api/login", false, 200, "", true},
      {"GET", "/api/logout", true, 404, "Not found\n", false},
      {"POST", "/api/logout", false, 401, R"({"error":"未登录","success":false})", true},
      {"GET", "/api/session", false, 401, R"({"error":"未登录")", true},
      {"GET", "/api/session", true, 200, R"({"data":)", true},
      {"GET", "/api/system/status", false, 200, R"({"data":{"address":)", true},
      {"POST", "/api/system/status", false, 404, "Not found\n", false},
      {"GET", "/api/system/shutdown", false, 404, "Not found\n", false},
      {"GET", "/api/system/reload-config", false, 404, "Not found\n", false},
      {"POST", "/api/pairs/batch-add", false, 401, R"({"error":"未登录")", true},
      {"GET", "/api/pairs/batch-add", false, 405, "Method not allowed\n", true},
      {"GET", "/api/pairs/batch-remove", false, 405, "Method not allowed\n", true},
      {"GET", "/api/bots/clear-restart-flags", true, 405, "Method not allowed\n", true},
      {"GET", "/api/deployment/users", false, 401, R"({"error":"未登录")", true},
      {"POST", "/api/deployment/users", true, 405, "Method not allowed\n", false},
      {"GET", "/api/deployment/create", true, 405, "Method not allowed\n", false},
      {"OPTIONS", "/api/deployment/create", false, 200, "", true},
      {"GET", "/api/bots", false, 401, R"({"error":"未登录")", true},
      {"POST", "/api/bots", true, 404, "Not found\n", false},
      {"GET", "/api/bots/a1", true, 200, R"({"data":{"path":"/nonexistent/a1/config.json","alias":"a1")", true},
      {"GET", "/api/bots/zz", true, 404, R"({"error":"Bot not found","success":false})", true},
      {"GET", "/api/bots/a%25zz", true, 400, R"({"error":"invalid alias encoding")", true},
      {"POST", "/api/bots/a1", true, 404, "Not found\n", true},
      {"OPTIONS", "/api/bots/a1", false, 200, "", true},
      {"POST", "/api/bots/a1/monitor", true, 405, "Method not allowed\n", true},
      {"PUT", "/api/bots/a1/pairs", true, 404, "Not found\n", true},
      {"PUT", "/api/bots/a1/config", true, 405, "Method not allowed\n", false},
      {"OPTIONS", "/api/bots/a1/config", false, 200, "", true},
      {"GET", "/api/bots/a1/docker", true, 404, "Not found\n", true},
      {"GET", "/api/bots/a1/docker/reboot", true, 404, "Not found\n", true},
      {"GET", "/api/bots/a1/docker/start", false, 401, R"({"error":"未登录")", true},
      {"OPTIONS", "/api/bots/a1/docker/start", false, 200, "", true},
      {"GET", "/api/bots/a1/other", true, 404, "Not found\n", true},
      {"GET", "/api/bots/a1/", true, 404, "Not found\n", true},
      {"GET", "/api", false, 404, "Not found\n", false},
      {"GET", "/api/nothing", false, 404, "Not found\n", false},
      {"OPTIONS", "/api/nothing", false, 200, "", true},
      {"GET", "/apix", false, 404, "404 page not found\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = srv.Do(c.method, c.path, c.authed ? auth() : net::Header{});
    EXPECT_EQ(r.status, c.status);
    // Compares only as many characters as the expected prefix has; an empty prefix compares
    // nothing, so OPTIONS rows check only status and headers.
    EXPECT_EQ(r.body.substr(0, std::string(c.body).size()), c.body);
    EXPECT_EQ(r.header.Has("Access-Control-Allow-Methods"), c.cors);
    // rfind at position 0 is a starts-with test: a JSON body must be labelled application/json, a
    // non-JSON error reply must be plain UTF-8 text with nosniff, and 2xx replies with an empty
    // body get no content-type check.
    if (std::string(c.body).rfind("{", 0) == 0) {
      EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
    } else if (c.status >= 400) {
      EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

// Doubled slashes and dot segments are answered with a 301 to the cleaned path rather than routed,
// and the query string is carried over unchanged.
TEST_F(RouterTest, PathCleaningRedirectsKeepingQuery) {
  auto r = srv.Do("GET", "/api//bots/./a1?x=1&y=2");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header.Get("Location"), "/api/bots/a1?x=1&y=2");
  r = srv.Do("GET", "/api/bots//a1/docker/status/", auth());
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header.Get("Location"), "/api/bots/a1/docker/status/");
}

TEST_F(RouterTest, CrossOriginPolicy) {
  // Starts from the admin header so a refusal can only come from the origin check, not from a
  // missing login; X-Forwarded-Proto is set only when proto is non-empty.
  auto withOrigin = [&](const std::string& origin, const std::string& proto = "") {
    net::Header h = auth();
    h.Set("Origin", origin);
    if (!proto.empty()) h.Set("X-Forwarded-Proto", proto);
    return h;
  };
  // A default origin is allowed and echoed.
  auto r = srv.Do("GET", "/api/bots", withOrigin("http://localhost:7888"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Access-Control-Allow-Origin"), "http://localhost:7888");
  EXPECT_EQ(r.header.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(r.header.Get("Vary"), "Origin");
  EXPECT_EQ(r.header.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-Session-Token");

  // Foreign origins are refused everywhere, preflights included, without CORS headers.
  for (const char* method : {"GET", "OPTIONS"}) {
    // Request origins are compared as given: a trailing slash or an upper-case scheme turns a
    // listed origin into a different string, and each is refused.
    for (const char* origin : {"http://evil.example", "http://localhost:7888/", "HTTP://localhost:7888"}) {
      SCOPED_TRACE(std::string(method) + " " + origin);
      r = srv.Do(method, "/api/bots", withOrigin(origin));
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "{\"error\":\"跨域来源被拒绝\",\"success\":false}\n");
      EXPECT_FALSE(r.header.Has("Access-Control-Allow-Origin"));
    }
  }

  // The service's own pages are same-origin whatever the list says; behind an https proxy
  // the origin must be https.
  std::string self = "http://" + srv.host();
  EXPECT_EQ(srv.Do("GET", "/api/bots", withOrigin(self)).status, 200);
  EXPECT_EQ(srv.Do("GET", "/api/bots", withOrigin(self, "https")).status, 403);
  EXPECT_EQ(srv.Do("GET", "/api/bots", withOrigin("https://" + srv.host(), "https, http")).status, 200);

  // A preflight from an allowed origin never reaches a guard.
  r = srv.Do("OPTIONS", "/api/system/shutdown", [&] {
    net::Header h;
    h.Set("Origin", "http://127.0.0.1:7888");
    h.Set("X-Forwarded-For", "10.0.0.1");
    return h;
  }());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header.Get("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
}

TEST(CorsOrigins, SourcesAndNormalisation) {
  models::UsersConfig cfg;
  {
    testing::EnvGuard env("MORVIK_ALLOWED_ORIGINS", " https://a.example/ , ,http://b.example// ");
    EXPECT_EQ(loadCorsAllowedOrigins(nullptr), (std::set<std::string>{"https://a.example", "http://b.example"}));
    cfg.Settings.AllowedOrigins = {"  ", "https://ui.example///"};
    EXPECT_EQ(loadCorsAllowedOrigins(&cfg), (std::set<std::string>{"https://ui.example"}));
    cfg.Settings.AllowedOrigins = {"  "};  // nothing usable: the environment applies
    EXPECT_EQ(loadCorsAllowedOrigins(&cfg).count("https://a.example"), 1u);
  }
  // With no value for the variable and no config, the two localhost defaults on port 7888 apply.
  testing::EnvGuard env("MORVIK_ALLOWED_ORIGINS", nullptr);
  EXPECT_EQ(loadCorsAllowedOrigins(nullptr),
            (std::set<std::string>{"http://localhost:7888", "http://127.0.0.1:7888"}));
}

// A request carrying X-Forwarded-For counts as relayed, so the system route demands an admin: no
// token gives 401, a viewer token 403, the admin token 200, and an unknown token 401 with the
// expired-or-invalid message.
TEST_F(RouterTest, SystemGuardLocalVersusRelayed) {
  net::Header relayed;
  relayed.Set("X-Forwarded-For", "203.0.113.9");
  auto r = srv.Do("GET", "/api/system/status", relayed);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"未登录\",\"success\":false}\n");

  relayed.Set("Authorization", "Bearer " + srv.Token("viewer", "viewerpw"));
  r = srv.Do("GET", "/api/system/status", relayed);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"error\":\"仅管理员可访问\",\"success\":false}\n");

  relayed.Set("Authorization", "Bearer " + adminToken);
  EXPECT_EQ(srv.Do("GET", "/api/system/status", relayed).status, 200);

  relayed.Set("Authorization", "Bearer forged.token");
  r = srv.Do("GET", "/api/system/status", relayed);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"登录已过期或无效\",\"success\":false}\n");

  // With no auth manager installed, relayed requests get 503 while a direct local request is still
  // served; every check before the restore is non-fatal, so the saved manager is always put back
  // for later tests.
  auto am = getAuthManager();
  setAuthManager(nullptr);
  r = srv.Do("GET", "/api/system/status", relayed);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"认证服务不可用\",\"success\":false}\n");
  EXPECT_EQ(srv.Do("GET", "/api/system/status").status, 200);  // local needs no login at all
  setAuthManager(am);
}

TEST(SystemGuard, DirectLocalRequest) {
  struct Case {
    const char* remote;
    const char* header;
    bool local;
  } cases[] = {
      {"127.0.0.1:5000", "", true},      {"[::1]:5000", "", true},          {"localhost:1", "", true},
      {"127.0.0.2:5000", "", false},     {"[::ffff:127.0.0.1]:1", "", false}, {"10.0.0.5:80", "", false},
      {"127.0.0.1:5000", "X-Real-IP", false}, {"127.0.0.1:5000", "Forwarded", false},
  };
  for (const auto& c : cases) {
    net::Request r;
    r.remoteAddr = c.remote;
    if (*c.header) r.header.Set(c.header, "1.2.3.4");
    EXPECT_EQ(isDirectLocalRequest(&r), c.local) << c.remote << " " << c.header;
  }
  // A forwarding header holding only white space is treated as absent, and a null request is never
  // local.
  net::Request blank;
  blank.remoteAddr = "127.0.0.1:1";
  blank.header.Set("X-Forwarded-For", "   ");
  EXPECT_TRUE(isDirectLocalRequest(&blank));
  EXPECT_FALSE(isDirectLocalRequest(nullptr));
}

// Listing walks the alias order, then appends mapped bots missing from it: from order a1, b2,
// ghost, b2 and map a1, b2, c3 the reply is a1, b2, b2, c3.
TEST_F(RouterTest, BotListOrderRules) {
  auto& m = srv.fleet();
  {
    std::unique_lock lock(m.Mutex());
    m.AddBot("b2", bot("b2"));
    m.AppendAlias("b2");
    m.AppendAlias("ghost");  // in the order, not in the map: skipped
    m.AddBot("c3", bot("c3"));  // in the map, not in the order: after the ordered ones
    m.AppendAlias("b2");        // twice in the order: listed twice
  }
  auto r = srv.Do("GET", "/api/bots", auth());
  ASSERT_EQ(r.status, 200);
  auto j = nlohmann::json::parse(r.body);
  std::vector<std::string> aliases;
  for (const auto& b : j["data"]) aliases.push_back(b["alias"]);
  EXPECT_EQ(aliases, (std::vector<std::string>{"a1", "b2", "b2", "c3"}));

  {
    std::unique_lock lock(m.Mutex());
    // With the map emptied, the data field is an empty JSON array rather than null.
    m.BotsMapReset();
  }
  EXPECT_EQ(srv.Do("GET", "/api/bots", auth()).body, "{\"data\":[],\"success\":true}\n");
}

// The session cookie carries Path=/, an Expires date and HttpOnly; Secure is added only when
// X-Forwarded-Proto reports https, since browsers do not return Secure cookies over plain HTTP.
TEST_F(RouterTest, LoginCookieSecureOnlyOverHttps) {
  net::Header h;
  h.Set("Content-Type", "application/json");
  const std::string body = R"({"username":"admin","password":"adminpw"})";
  std::string plain = srv.Do("POST", "/api/login", h, body).header.Get("Set-Cookie");
  EXPECT_NE(plain.find("; Path=/; Expires="), std::string::npos) << plain;
  EXPECT_NE(plain.find("; HttpOnly"), std::string::npos);
  EXPECT_EQ(plain.find("Secure"), std::string::npos);
  h.Set("X-Forwarded-Proto", "https");
  std::string secure = srv.Do("POST", "/api/login", h, body).header.Get("Set-Cookie");
  EXPECT_NE(secure.find("; Secure"), std::string::npos) << secure;

  // Logout ends the session: the same token is refused afterwards.
  net::Header a = auth();
  EXPECT_EQ(srv.Do("POST", "/api/logout", a).status, 200);
  EXPECT_EQ(srv.Do("GET", "/api/session", a).status, 401);
}

// The working directory moves to a fresh temp dir and MORVIK_CONFIG_DIR points at its cfg folder.
// The inventory's relative paths resolve against the config directory: cfg/x1/config.json supplies
// x1's whitelist, while x2 has no config file and reloads with an empty pair list rather than
// failing.
TEST_F(RouterTest, ReloadConfig) {
  testing::TempDir dir;
  testing::CwdGuard cwd(dir.path());
  dir.Write("cfg/bots-a.yaml", "bots:\n  - alias: x1\n    path: x1/config.json\n  - alias: x2\n    path: x2/config.json\n");
  dir.Write("cfg/x1/config.json", R"({"exchange":{"pair_whitelist":["ETH/USDT:USDT"]}})");
  {
    testing::EnvGuard env("MORVIK_CONFIG_DIR", dir.Join("cfg").c_str());
    auto r = srv.Do("POST", "/api/system/reload-config");
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = nlohmann::json::parse(r.body);
    ASSERT_EQ(j["data"].size(), 2u);
    EXPECT_EQ(j["data"][0]["alias"], "x1");
    EXPECT_EQ(j["data"][0]["pairs"], nlohmann::json::array({"ETH/USDT:USDT"}));
    EXPECT_EQ(j["data"][1]["pairs"], nlohmann::json::array());
  }
  // No inventory anywhere and a base directory that cannot be created: 500, fleet kept.
  dir.Write("blocker", "file");
  testing::TempDir empty;
  testing::CwdGuard cwd2(empty.path());
  testing::EnvGuard env("MORVIK_CONFIG_DIR", dir.Join("blocker/sub").c_str());
  auto r = srv.Do("POST", "/api/system/reload-config");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("cannot create config directory"), std::string::npos) << r.body;
  std::shared_lock lock(srv.fleet().Mutex());
  EXPECT_EQ(srv.fleet().BotsMap().size(), 2u);
}

TEST(Controller, AddressHelpers) {
  EXPECT_EQ(formatLocalHTTPAddress(""), "http://127.0.0.1:7888");
  EXPECT_EQ(formatLocalHTTPAddress(":7888"), "http://127.0.0.1:7888");
  EXPECT_EQ(formatLocalHTTPAddress("0.0.0.0:9000"), "http://127.0.0.1:9000");
  EXPECT_EQ(formatLocalHTTPAddress("[::1]:9000"), "http://[::1]:9000");
  EXPECT_EQ(formatLocalHTTPAddress("nonsense"), "http://127.0.0.1:7888");
  auto [h, p, err] = splitHostPort("[::]:");
  EXPECT_EQ(h, "127.0.0.1");
  EXPECT_EQ(p, "7888");
  EXPECT_FALSE(err);
}

// Binding port 0 lets the OS pick a free port; the probe server is destroyed on return, leaving
// only the number for the test to bind again.
int freePort() {
  net::Server probe([](net::ResponseWriter&, net::Request&) {});
  (void)probe.Listen("127.0.0.1:0");
  return probe.Port();
}

TEST(Controller, StartStopAndShutdownEndpoint) {
  std::string addr = "127.0.0.1:" + std::to_string(freePort());
  setAPIListenAddr(addr);
  HTTPServiceController c;
  // Before Start, Stop fails with the not-running message and WaitChan is already ready; Start
  // succeeds once, a second Start reports already running, and after Stop LastError holds nothing.
  EXPECT_EQ(c.Stop().error().Message(), "服务未运行");
  EXPECT_EQ(c.WaitChan().wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_TRUE(c.Start().ok());
  EXPECT_EQ(c.Start().error().Message(), "服务已在运行");
  EXPECT_TRUE(c.Status().Running);
  ASSERT_TRUE(c.Stop().ok());
  EXPECT_EQ(c.Stop().error().Message(), "服务未运行");
  EXPECT_FALSE(c.LastError());

  // The blocking runner ends cleanly after a shutdown request.
  sys::Status result = sys::Error::New("not finished");
  std::thread t([&] { result = runHTTPServerBlocking(); });
  net::Client client({std::chrono::seconds(5)});
  sys::Result<net::ClientResponse> r = sys::Error::New("none");
  // Polls until the server answers 200, sleeping 20 ms after each failed connection, for at most
  // 100 tries.
  for (int i = 0; i < 100 && (!r.ok() || r->status != 200); ++i) {
    r = client.Do("GET", "http://" + addr + "/api/system/status");
    if (!r.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->body.find("\"running\":true"), std::string::npos);
  // The shutdown POST gets its reply, then the runner thread returns ok and the active controller
  // is cleared.
  r = client.Do("POST", "http://" + addr + "/api/system/shutdown");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "{\"data\":{\"message\":\"正在关闭服务\"},\"success\":true}\n");
  t.join();
  EXPECT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(getActiveController(), nullptr);
}

TEST(Controller, ListenFailureIsReportedAfterStart) {
  net::Server holder([](net::ResponseWriter&, net::Request&) {});
  ASSERT_TRUE(holder.Listen("127.0.0.1:0").ok());
  setAPIListenAddr("127.0.0.1:" + std::to_string(holder.Port()));
  auto st = runHTTPServerBlocking();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("address already in use"), std::string::npos) << st.error().Message();
  HTTPServiceController c;  // a stopped controller sees the other listener
  auto status = c.Status();
  EXPECT_TRUE(status.Running);
  EXPECT_TRUE(status.ManagedExternally);
}

}  // namespace
}  // namespace morvik::app
