// Login, logout and session endpoints and the login/admin guards, called directly with an
// in-memory response writer against a real session manager.
#include "app/auth_http.h"

#include <gtest/gtest.h>

#include <atomic>

#include "app/request_scheme.h"
#include "app/runtime_refs.h"
#include "auth/bcrypt.h"
#include "support/recording_writer.h"

namespace morvik::app {
namespace {

using namespace std::chrono_literals;
using testing::MakeRequest;
using testing::RecordingWriter;

// 2026-12-15T04:01:09.25Z, a Tuesday.
auth::TimePoint fixedNow() {
  // The instant carries a quarter second so the tests can show that issued and expiry times are
  // written without a fraction.
  return auth::TimePoint(std::chrono::sys_days{std::chrono::year{2026} / 12 / 15}.time_since_epoch() + 4h + 1min +
                         9s + 250ms);
}

// fmt treats doubled braces as literal. user and pass are inserted as they are, so callers pass
// plain text without quotes or backslashes.
std::string loginBody(std::string_view user, std::string_view pass) {
  return fmt::format(R"({{"username":"{}","password":"{}"}})", user, pass);
}

// Each test gets a fresh session manager published through setAuthManager, so sessions from one
// test never reach another. Tests that clear or replace the manager rely on TearDown resetting it
// to null.
class AuthHTTPTest : public ::testing::Test {
 protected:
  // Both hashes are computed once for the whole suite and reused by every makeManager call; "Boss"
  // shares the admin hash.
  static void SetUpTestSuite() {
    adminHash = *auth::HashPassword("admin-pw", 4);
    viewerHash = *auth::HashPassword("viewer-pw", 4);
  }

  void SetUp() override { setAuthManager(makeManager({})); }
  void TearDown() override { setAuthManager(nullptr); }

  // The accounts carry hashes instead of plain passwords. "Boss" with role "Admin" lets the tests
  // show that names and roles match without regard to letter case. The 10 minute TTL becomes the
  // 600 seconds and the 04:11:09 expiry seen in replies.
  std::shared_ptr<auth::AuthManager> makeManager(auth::AuthOptions opts) {
    models::AuthConfig cfg;
    cfg.Secret = "http-test-secret";
    cfg.TokenTTLMinutes = 10;
    cfg.Users = {{"admin", "", adminHash, "", {"admin", "ops"}},
                 {"viewer", "", viewerHash, "", {}},
                 {"Boss", "", adminHash, "", {"Admin"}}};
    // The clock is pinned so issued_at and expires_at are exact. Other fields of the passed
    // options, such as a replaced randomBytes, are kept.
    opts.now = [] { return fixedNow(); };
    auto m = auth::Setup(&cfg, {}, std::move(opts));
    EXPECT_TRUE(m);
    return *m;
  }

  // Logs in through the endpoint and returns the token from the cookie.
  std::string login(std::string_view user, std::string_view pass) {
    RecordingWriter w;
    auto r = MakeRequest("POST", "/api/login", loginBody(user, pass));
    handleLogin(w, r);
    EXPECT_EQ(w.Status(), 200) << w.body;
    std::string cookie = w.sent().Get("Set-Cookie");
    size_t eq = cookie.find('='), semi = cookie.find(';');
    // For "auth_token=XYZ; Path=/", eq is 10 and semi is 14, so the substring is "XYZ".
    return cookie.substr(eq + 1, semi - eq - 1);
  }

  static inline std::string adminHash;
  static inline std::string viewerHash;
};

// A next handler that records the session it was handed.
struct Probe {
  // Counts how often the guarded handler ran; zero proves a guard stopped the request.
  int calls = 0;
  // The session as seen inside the chain, read from the request the guard passed on.
  std::optional<auth::AuthSession> seen;
  net::Handler handler() {
    // The lambda captures this, so the Probe must outlive every use of the handler; each test
    // keeps it on the stack around the call.
    return [this](net::ResponseWriter& w, net::Request& r) {
      ++calls;
      seen = currentSession(r);
      // 204 marks that the request got past every guard.
      w.WriteHeader(204);
    };
  }
};

// Only a ":port" after a host is removed. Bracketed IPv6 keeps its brackets and a bare host stays
// as it is. ":8080", with nothing before the colon, is returned unchanged, as is "".
TEST(AuthRequestParts, ClientIPDropsOnlyThePort) {
  struct Case {
    const char* addr;
    const char* ip;
  } cases[] = {{"192.0.2.7:51000", "192.0.2.7"}, {"[::1]:51000", "[::1]"}, {"localhost", "localhost"},
               {":8080", ":8080"}, {"", ""}};
  for (const auto& c : cases) {
    net::Request r;
    r.remoteAddr = c.addr;
    EXPECT_EQ(getClientIP(r), c.ip) << c.addr;
  }
}

// The cases show this precedence: first, the first auth_token cookie if it is non-empty. Next,
// Authorization, trimmed, with a "Bearer" prefix in any case removed and other values taken whole.
// Last, X-Session-Token, trimmed. A blank Authorization falls through, but a non-blank one hides
// the session header.
TEST(AuthRequestParts, TokenCarriersInOrderOfPrecedence) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* token;
  } cases[] = {
      {"nothing", {}, ""},
      {"cookie beats headers", {{"Cookie", "x=1; auth_token=CK"}, {"Authorization", "Bearer AH"}}, "CK"},
      {"first cookie of the name", {{"Cookie", "auth_token=one; auth_token=two"}}, "one"},
      {"empty cookie falls through", {{"Cookie", "auth_token="}, {"Authorization", "Bearer AH"}}, "AH"},
      {"bearer any case", {{"Authorization", "  bEaReR   tok.en  "}}, "tok.en"},
      {"no prefix taken whole", {{"Authorization", "Basic dXNlcjpwYXNz"}}, "Basic dXNlcjpwYXNz"},
      {"authorization hides session header", {{"Authorization", "raw"}, {"X-Session-Token", "ST"}}, "raw"},
      {"blank authorization", {{"Authorization", "   "}, {"X-Session-Token", " ST "}}, "ST"},
      {"session header", {{"X-Session-Token", "ST"}}, "ST"},
  };
  for (const auto& c : cases) {
    net::Request r;
    for (const auto& [k, v] : c.headers) r.header.Add(k, v);
    EXPECT_EQ(extractTokenFromRequest(r), c.token) << c.name;
  }
}

// TLS on the connection wins over the header. Otherwise only the first comma-separated
// X-Forwarded-Proto value counts, trimmed and matched without case. Anything but https, including
// "ftp" and "", means http.
TEST(AuthRequestParts, EffectiveScheme) {
  struct Case {
    bool tls;
    const char* proto;  // nullptr: no header
    const char* scheme;
  } cases[] = {{false, nullptr, "http"},   {true, nullptr, "https"},     {true, "http", "https"},
               {false, "HTTPS", "https"},  {false, " https , http", "https"}, {false, "http, https", "http"},
               {false, "ftp", "http"},     {false, "", "http"}};
  for (const auto& c : cases) {
    net::Request r;
    r.tls = c.tls;
    if (c.proto) r.header.Set("X-Forwarded-Proto", c.proto);
    EXPECT_EQ(effectiveScheme(r), c.scheme) << (c.proto ? c.proto : "(none)");
  }
}

// The typed name " Admin " is trimmed and matched without case to the "admin" account. The reply
// uses the account's name, while the log line keeps the typed "Admin".
TEST_F(AuthHTTPTest, LoginSetsCookieAndDescribesTheSession) {
  RecordingWriter w;
  auto r = MakeRequest("POST", "/api/login", loginBody(" Admin ", "admin-pw"), "192.0.2.7:4000");
  ::testing::internal::CaptureStdout();
  handleLogin(w, r);
  std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_EQ(w.Status(), 200) << w.body;
  EXPECT_EQ(w.sent().Get("Content-Type"), "application/json");
  // Keys of data appear in alphabetical order and the fraction of fixedNow is dropped; expires_at
  // is issued_at plus the 600 second TTL.
  EXPECT_EQ(w.body,
            R"({"data":{"expires_at":"2026-12-15T04:11:09Z","issued_at":"2026-12-15T04:01:09Z",)"
            R"("roles":["admin","ops"],"token_ttl_s":600,"username":"admin"},"success":true})"
            "\n");
  auto cookies = w.sent().Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  // Keeps the substr calls below within the cookie: 11 is the length of "auth_token=" and the
  // token takes 87 characters after it.
  ASSERT_GT(cookies[0].size(), 11u + 87u);
  EXPECT_EQ(cookies[0].substr(0, 11), "auth_token=");
  // Expires repeats expires_at in HTTP date form, on the Tuesday of fixedNow. No Secure appears
  // because the request is plain http.
  EXPECT_EQ(cookies[0].substr(11 + 87),
            "; Path=/; Expires=Tue, 15 Dec 2026 04:11:09 GMT; Max-Age=600; HttpOnly; SameSite=Strict");
  EXPECT_TRUE(getAuthManager()->ValidateToken(cookies[0].substr(11, 87)));
  EXPECT_EQ(w.body.find(cookies[0].substr(11, 87)), std::string::npos) << "token stays out of the body";

  // Only the host part of remoteAddr is logged, and the password never is.
  EXPECT_EQ(out, "[auth:login] username=Admin status=success source=192.0.2.7\n");
}

// Secure is added exactly when effectiveScheme gives https, so "HTTPS, http" counts through its
// first item.
TEST_F(AuthHTTPTest, LoginCookieIsSecureOnlyOverHTTPS) {
  struct Case {
    const char* proto;
    bool secure;
  } cases[] = {{nullptr, false}, {"http", false}, {"https", true}, {"HTTPS, http", true}};
  for (const auto& c : cases) {
    RecordingWriter w;
    auto r = MakeRequest("POST", "/api/login", loginBody("viewer", "viewer-pw"));
    if (c.proto) r.header.Set("X-Forwarded-Proto", c.proto);
    ::testing::internal::CaptureStdout();
    handleLogin(w, r);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(w.Status(), 200);
    std::string cookie = w.sent().Get("Set-Cookie");
    EXPECT_EQ(cookie.find("; Secure") != std::string::npos, c.secure) << cookie;
    // An account without roles reports null.
    EXPECT_NE(w.body.find(R"("roles":null)"), std::string::npos) << w.body;
  }
}

// The cases show the order of checks. The method comes first, with a plain-text 405. Body decoding
// comes next, where anything that is not an object with string fields gives 400. "null" and an
// object without the fields decode to empty credentials and reach the password check, so they get
// 401 like a wrong password or an unknown name.
TEST_F(AuthHTTPTest, LoginRefusals) {
  struct Case {
    const char* name;
    const char* method;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"wrong method", "GET", loginBody("admin", "admin-pw"), 405, "Method not allowed\n"},
      {"empty body", "POST", "", 400, R"({"error":"请求体格式错误","success":false})"
                                      "\n"},
      {"not json", "POST", "username=admin", 400, R"({"error":"请求体格式错误","success":false})"
                                                  "\n"},
      {"array", "POST", "[]", 400, R"({"error":"请求体格式错误","success":false})"
                                   "\n"},
      {"number for name", "POST", R"({"username":5,"password":"x"})", 400,
       R"({"error":"请求体格式错误","success":false})"
       "\n"},
      {"wrong password", "POST", loginBody("admin", "nope"), 401,
       R"({"error":"用户名或密码错误","success":false})"
       "\n"},
      {"unknown user", "POST", loginBody("ghost", "admin-pw"), 401,
       R"({"error":"用户名或密码错误","success":false})"
       "\n"},
      {"missing fields", "POST", R"({"other":1})", 401, R"({"error":"用户名或密码错误","success":false})"
                                                       "\n"},
      {"null body", "POST", "null", 401, R"({"error":"用户名或密码错误","success":false})"
                                         "\n"},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    auto r = MakeRequest(c.method, "/api/login", c.body);
    ::testing::internal::CaptureStdout();
    handleLogin(w, r);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(w.Status(), c.status) << c.name;
    EXPECT_EQ(w.body, c.reply) << c.name;
    // No refusal may issue a cookie, and the typed password must not appear in the log.
    EXPECT_FALSE(w.sent().Has("Set-Cookie")) << c.name;
    EXPECT_EQ(out.find("admin-pw"), std::string::npos) << c.name;
  }
  // Refused logins leave no session behind.
  EXPECT_EQ(getAuthManager()->SessionCount(), 0u);
}

TEST_F(AuthHTTPTest, LoginBodyFollowsTheJSONReadingRules) {
  // Member names in any letter case, unknown members ignored, trailing data after the object.
  for (const char* body : {R"({"USERNAME":"admin","Password":"admin-pw","remember":true})",
                           R"({"username":"admin","password":"admin-pw"} trailing)"}) {
    RecordingWriter w;
    auto r = MakeRequest("POST", "/api/login", body);
    ::testing::internal::CaptureStdout();
    handleLogin(w, r);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(w.Status(), 200) << body << " " << w.body;
  }
}

// The typed name is trimmed and its newline written as backslash-n, so one attempt stays one log
// line. A bracketed IPv6 source keeps its brackets.
TEST_F(AuthHTTPTest, FailedLoginIsLoggedWithoutPasswordOnOneLine) {
  RecordingWriter w;
  auto r = MakeRequest("POST", "/api/login", R"({"username":" Ad\nmin ","password":"secret-typed"})",
                       "[::1]:6000");
  ::testing::internal::CaptureStdout();
  handleLogin(w, r);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(w.Status(), 401);
  EXPECT_EQ(out, "[auth:login] username=Ad\\nmin status=fail source=[::1]\n");
}

// With no manager published, the endpoint answers 503. A manager whose random source fails accepts
// the password but cannot make a token. The reply is then 500 with the source's error text, no
// cookie and a fail log line.
TEST_F(AuthHTTPTest, LoginWithoutManagerOrRandomSource) {
  setAuthManager(nullptr);
  {
    RecordingWriter w;
    auto r = MakeRequest("POST", "/api/login", loginBody("admin", "admin-pw"));
    handleLogin(w, r);
    EXPECT_EQ(w.Status(), 503);
    EXPECT_EQ(w.body, R"({"error":"登录功能未启用，请联系管理员配置","success":false})"
                      "\n");
  }
  auth::AuthOptions opts;
  opts.randomBytes = [](unsigned char*, size_t) { return sys::Status(sys::Error::New("no entropy")); };
  setAuthManager(makeManager(opts));
  {
    RecordingWriter w;
    auto r = MakeRequest("POST", "/api/login", loginBody("admin", "admin-pw"));
    ::testing::internal::CaptureStdout();
    handleLogin(w, r);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(w.Status(), 500);
    EXPECT_EQ(w.body, R"({"error":"failed to generate random token: no entropy","success":false})"
                      "\n");
    EXPECT_FALSE(w.sent().Has("Set-Cookie"));
    EXPECT_EQ(out, "[auth:login] username=admin status=fail source=127.0.0.1\n");
  }
}

// Missing and invalid tokens get different messages. The valid token rides in X-Session-Token in
// every case, to show it only counts when no earlier carrier holds a token.
TEST_F(AuthHTTPTest, AuthRequiredRefusesWithoutValidSession) {
  std::string token = login("admin", "admin-pw");
  // Swaps the character at index 44 for a different letter, so the token keeps its shape but no
  // longer validates.
  std::string forged = token.substr(0, 44) + (token[44] == 'A' ? "B" : "A") + token.substr(45);
  struct Case {
    const char* name;
    std::string header, value;
    int status;
    const char* message;
  } cases[] = {
      {"no token", "", "", 401, "未登录"},
      {"forged", "Authorization", "Bearer " + forged, 401, "登录已过期或无效"},
      {"garbage", "X-Session-Token", "garbage", 401, "登录已过期或无效"},
      {"basic auth hides a valid session header", "Authorization", "Basic dXNlcjpwYXNz", 401,
       "登录已过期或无效"},
  };
  for (const auto& c : cases) {
    Probe probe;
    RecordingWriter w;
    auto r = MakeRequest("GET", "/api/bots");
    if (!c.header.empty()) r.header.Set(c.header, c.value);
    r.header.Add("X-Session-Token", token);  // only ever consulted without Authorization
    // Drops the session header again, so this case has no carrier at all and gets the
    // not-logged-in message.
    if (std::string(c.name) == "no token") r.header.Del("X-Session-Token");
    authRequired(probe.handler())(w, r);
    EXPECT_EQ(probe.calls, 0) << c.name;
    EXPECT_EQ(w.Status(), c.status) << c.name;
    EXPECT_EQ(w.body, fmt::format(R"({{"error":"{}","success":false}})"
                                  "\n",
                                  c.message))
        << c.name;
  }
}

// The token is looked at before the manager. Without a token the reply is 401 as usual; with one,
// the missing manager gives 503.
TEST_F(AuthHTTPTest, AuthRequiredWithoutManager) {
  setAuthManager(nullptr);
  struct Case {
    bool withToken;
    int status;
    const char* message;
  } cases[] = {{false, 401, "未登录"}, {true, 503, "认证服务不可用"}};
  for (const auto& c : cases) {
    Probe probe;
    RecordingWriter w;
    auto r = MakeRequest("GET", "/api/session");
    if (c.withToken) r.header.Set("Cookie", "auth_token=abc.def");
    authRequired(probe.handler())(w, r);
    EXPECT_EQ(probe.calls, 0);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.body, fmt::format(R"({{"error":"{}","success":false}})"
                                  "\n",
                                  c.message));
  }
}

// Each of the three carriers alone is enough. The cookie carries the auth_token= prefix, while the
// headers carry the bare token.
TEST_F(AuthHTTPTest, AuthRequiredHandsTheSessionOn) {
  std::string token = login("admin", "admin-pw");
  for (auto carrier : {"Cookie", "Authorization", "X-Session-Token"}) {
    Probe probe;
    RecordingWriter w;
    auto r = MakeRequest("GET", "/api/bots");
    std::string v = std::string(carrier) == "Cookie" ? "auth_token=" + token : token;
    r.header.Set(carrier, v);
    authRequired(probe.handler())(w, r);
    ASSERT_EQ(probe.calls, 1) << carrier;
    EXPECT_EQ(w.Status(), 204);
    ASSERT_TRUE(probe.seen);
    EXPECT_EQ(probe.seen->Username, "admin");
    // The attached session holds only the first 43 characters of the issued token.
    EXPECT_EQ(probe.seen->Token, token.substr(0, 43));
    // The caller's request is left without the session.
    EXPECT_FALSE(currentSession(r));
  }
}

// "boss" reaches the "Boss" account, and its role "Admin" passes the admin check, so both
// comparisons ignore letter case. A session without the role gets 403 and the next handler never
// runs.
TEST_F(AuthHTTPTest, AdminRequiredChecksTheRole) {
  std::string admin = login("admin", "admin-pw");
  std::string boss = login("boss", "admin-pw");
  std::string viewer = login("viewer", "viewer-pw");
  struct Case {
    std::string token;
    int status;
    int calls;
  } cases[] = {{admin, 204, 1}, {boss, 204, 1}, {viewer, 403, 0}};
  for (const auto& c : cases) {
    Probe probe;
    RecordingWriter w;
    auto r = MakeRequest("POST", "/api/system/shutdown", "", "192.0.2.9:1");
    r.header.Set("Authorization", "Bearer " + c.token);
    authRequired(adminRequired(probe.handler()))(w, r);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(probe.calls, c.calls);
    if (c.status == 403) {
      EXPECT_EQ(w.body, R"({"error":"仅管理员可访问","success":false})"
                        "\n");
    }
  }
  // Without the login guard in front there is no session.
  Probe probe;
  RecordingWriter w;
  auto r = MakeRequest("POST", "/api/system/shutdown");
  // Used alone, the admin guard answers 401 with the not-logged-in message rather than 403, and
  // the next handler is not called.
  adminRequired(probe.handler())(w, r);
  EXPECT_EQ(w.Status(), 401);
  EXPECT_EQ(w.body, R"({"error":"未登录","success":false})"
                    "\n");
  EXPECT_EQ(probe.calls, 0);
}

// token and other are issued first and never presented, so they show that logout ends only the
// session it was called with. Each case logs out its own fresh token t.
TEST_F(AuthHTTPTest, LogoutEndsTheSessionAndClearsTheCookie) {
  std::string token = login("admin", "admin-pw");
  std::string other = login("admin", "admin-pw");
  struct Case {
    const char* method;
    const char* carrier;
    const char* proto;
    const char* cookie;
  } cases[] = {
      {"POST", "Cookie", nullptr, "auth_token=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"},
      {"DELETE", "X-Session-Token", "https", "auth_token=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict"},
  };
  for (const auto& c : cases) {
    std::string t = login("admin", "admin-pw");
    RecordingWriter w;
    auto r = MakeRequest(c.method, "/api/logout", "", "192.0.2.8:999");
    r.header.Set(c.carrier, std::string(c.carrier) == "Cookie" ? "auth_token=" + t : t);
    if (c.proto) r.header.Set("X-Forwarded-Proto", c.proto);
    ::testing::internal::CaptureStdout();
    // Logout runs behind authRequired, which supplies the session whose user name appears in the
    // log line.
    authRequired(handleLogout)(w, r);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(w.Status(), 200) << c.method;
    EXPECT_EQ(w.body, R"({"data":{"message":"已退出登录"},"success":true})"
                      "\n");
    // The clearing cookie has an empty value and Max-Age=0, and it takes Secure by the same scheme
    // rule as login.
    EXPECT_EQ(w.sent().Get("Set-Cookie"), c.cookie);
    EXPECT_EQ(out, "[auth:logout] username=admin source=192.0.2.8\n");

    // The old token is now refused by the guard.
    RecordingWriter again;
    auto r2 = MakeRequest("GET", "/api/session");
    r2.header.Set("X-Session-Token", t);
    authRequired(handleSession)(again, r2);
    EXPECT_EQ(again.Status(), 401);
    EXPECT_EQ(again.body, R"({"error":"登录已过期或无效","success":false})"
                          "\n");
  }
  // Other sessions of the same account live on.
  EXPECT_TRUE(getAuthManager()->ValidateToken(token));
  EXPECT_TRUE(getAuthManager()->ValidateToken(other));
}

// With the manager present, a GET is refused with a plain-text 405, unlike the JSON refusals.
// Without a manager, a POST gets 503 with a message different from the login one.
TEST_F(AuthHTTPTest, LogoutRefusals) {
  {
    RecordingWriter w;
    auto r = MakeRequest("GET", "/api/logout");
    handleLogout(w, r);
    EXPECT_EQ(w.Status(), 405);
    EXPECT_EQ(w.body, "Method not allowed\n");
    EXPECT_EQ(w.sent().Get("Content-Type"), "text/plain; charset=utf-8");
  }
  setAuthManager(nullptr);
  RecordingWriter w;
  auto r = MakeRequest("POST", "/api/logout");
  handleLogout(w, r);
  EXPECT_EQ(w.Status(), 503);
  EXPECT_EQ(w.body, R"({"error":"登录功能未启用","success":false})"
                    "\n");
}

// The session reply is the login reply without token_ttl_s. "VIEWER" logs into the viewer account,
// which reports null roles.
TEST_F(AuthHTTPTest, SessionReportsTheAttachedSession) {
  struct Case {
    const char* user;
    const char* pass;
    const char* body;
  } cases[] = {
      {"admin", "admin-pw",
       R"({"data":{"expires_at":"2026-12-15T04:11:09Z","issued_at":"2026-12-15T04:01:09Z",)"
       R"("roles":["admin","ops"],"username":"admin"},"success":true})"
       "\n"},
      {"VIEWER", "viewer-pw",
       R"({"data":{"expires_at":"2026-12-15T04:11:09Z","issued_at":"2026-12-15T04:01:09Z",)"
       R"("roles":null,"username":"viewer"},"success":true})"
       "\n"},
  };
  for (const auto& c : cases) {
    std::string token = login(c.user, c.pass);
    RecordingWriter w;
    auto r = MakeRequest("GET", "/api/session");
    r.header.Set("Cookie", "auth_token=" + token);
    authRequired(handleSession)(w, r);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.body, c.body);
  }

  // Called without the guard: the method is checked without needing a session, and a GET with no
  // attached session gets 401.
  RecordingWriter wrongMethod;
  auto post = MakeRequest("POST", "/api/session");
  handleSession(wrongMethod, post);
  EXPECT_EQ(wrongMethod.Status(), 405);
  EXPECT_EQ(wrongMethod.body, "Method not allowed\n");

  RecordingWriter noSession;
  auto get = MakeRequest("GET", "/api/session");
  handleSession(noSession, get);
  EXPECT_EQ(noSession.Status(), 401);
  EXPECT_EQ(noSession.body, R"({"error":"未登录","success":false})"
                            "\n");
}

}  // namespace
}  // namespace morvik::app
