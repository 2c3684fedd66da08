// The session manager: accounts from the login section, logins, token checks, logout,
// expiry and the sweeper.
#include "auth/auth_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "auth/bcrypt.h"
#include "auth/token.h"

namespace morvik::auth {
namespace {

using namespace std::chrono_literals;

// A wall clock the test moves by hand.
struct FakeClock {
  // Held as nanoseconds since the epoch in an atomic, because now() may run on a thread other than
  // the one calling advance.
  std::atomic<int64_t> ns{std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::sys_days{std::chrono::year{2026} / 12 / 15}.time_since_epoch() + 4h + 1min +
                              9s + 250ms)
                              .count()};
  TimePoint now() const { return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns.load()))); }
  void advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

// Collects each line written to the manager's diagnostic sink under a mutex so the sink can be
// called from any thread; all() joins the lines in arrival order, each already ending in a
// newline.
struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  utils::DiagSink sink() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  std::string all() {
    std::lock_guard lock(mu);
    std::string out;
    for (auto& l : lines) out += l;
    return out;
  }
};

class AuthManagerTest : public ::testing::Test {
 protected:
  // Hashed once for the whole suite and shared through static members, at cost 4 so each login
  // check stays fast.
  static void SetUpTestSuite() {
    // Cheap hashes keep the suite fast; the cost is part of the hash text.
    adminHash = *HashPassword("admin-pw", 4);
    viewerHash = *HashPassword("viewer-pw", 4);
  }

  // The secret is padded with spaces, so signatures use the trimmed topsecret; Admin gets a hash
  // and the admin role, viewer a hash and no roles. Field order in the braces is name, plain
  // password, hash, single role, roles.
  models::AuthConfig config(int64_t ttlMinutes = 10) {
    models::AuthConfig cfg;
    cfg.Secret = "  topsecret  ";
    cfg.TokenTTLMinutes = ttlMinutes;
    cfg.Users.push_back({"Admin", "", adminHash, "", {"admin"}});
    cfg.Users.push_back({"viewer", "", viewerHash, "", {}});
    return cfg;
  }

  // Injects the fake clock unless the options bring their own now; the lambda holds its own copy
  // of the clock pointer. On a Setup error it records a non-fatal failure and returns nullptr,
  // which the callers' ASSERT_TRUE then catches.
  std::shared_ptr<AuthManager> make(const models::AuthConfig& cfg, AuthOptions opts = {}) {
    if (!opts.now) opts.now = [c = clock] { return c->now(); };
    auto m = auth::Setup(&cfg, log.sink(), std::move(opts));
    EXPECT_TRUE(m) << m.error().Message();
    return m ? *m : nullptr;
  }

  static inline std::string adminHash;
  static inline std::string viewerHash;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  LogCapture log;
};

// A missing auth section is not an error: Setup succeeds with a null manager and logs nothing.
TEST_F(AuthManagerTest, NoConfigurationMeansNoManagerAndNoError) {
  auto m = auth::Setup(nullptr, log.sink());
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, nullptr);
  EXPECT_TRUE(log.all().empty());

  // Every operation works on the absent manager.
  EXPECT_TRUE(Is(Authenticate(nullptr, "admin", "pw").error(), ErrAuthDisabled));
  EXPECT_TRUE(Is(ValidateToken(nullptr, "a.b").error(), ErrAuthDisabled));
  RevokeToken(nullptr, "a.b");
  EXPECT_EQ(UserCount(nullptr), 0u);
  EXPECT_EQ(ErrAuthDisabled.Message(), "authentication is not enabled");
}

// Setup trims the secret and rejects it when nothing is left; accounts lacking a usable name or
// any password or hash are skipped, and Setup fails when none survive. A 73-byte plain password
// exceeds bcrypt's 72-byte limit, so its hashing fails, the account is dropped, and the log names
// the user and the error but not the password.
TEST_F(AuthManagerTest, SetupRefusesUnusableConfigurations) {
  struct Case {
    const char* name;
    models::AuthConfig cfg;
    const char* error;
  };
  models::AuthConfig blankSecret = config();
  blankSecret.Secret = " \t ";
  models::AuthConfig noUsers = config();
  noUsers.Users.clear();
  models::AuthConfig onlyHalfAccounts = config();
  onlyHalfAccounts.Users = {{"", "pw", "", "", {}}, {"bob", "  ", "", "", {}}, {"  ", "", adminHash, "", {}}};
  models::AuthConfig tooLong = config();
  tooLong.Users = {{"long", std::string(73, 'p'), "", "", {"admin"}}};
  Case cases[] = {
      {"blank secret", blankSecret, "auth secret is empty"},
      {"no users", noUsers, "no valid auth users configured"},
      {"no account with both name and password", onlyHalfAccounts, "no valid auth users configured"},
      {"only password too long", tooLong, "no valid auth users configured"},
  };
  for (const auto& c : cases) {
    auto m = auth::Setup(&c.cfg, log.sink());
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().Message(), c.error) << c.name;
  }
  EXPECT_NE(log.all().find("[auth:init] username=long action=hash_plain_password status=error "
                           "error=bcrypt: password length exceeds 72 bytes\n"),
            std::string::npos)
      << log.all();
}

// Name and plain password are trimmed before hashing; the 80-byte password fails to hash, but
// three accounts survive, so Setup succeeds. The ready line reports users=3 and the TTL as 10m0s,
// and no plain password appears in the log.
TEST_F(AuthManagerTest, SetupHashesPlainPasswordsAndLogsWithoutThem) {
  models::AuthConfig cfg = config(10);
  cfg.Users.push_back({"  plain  ", "  Plain-Secret-1  ", "", "", {"ops"}});
  cfg.Users.push_back({"toolong", std::string(80, 'q'), "", "", {}});
  auto m = make(cfg);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->UserCount(), 3u);

  std::string out = log.all();
  EXPECT_NE(out.find("[auth:init] username=plain action=hash_plain_password status=success\n"), std::string::npos);
  EXPECT_NE(out.find("[auth:init] username=toolong action=hash_plain_password status=error error="),
            std::string::npos);
  EXPECT_NE(out.find("[auth:init] status=ready users=3 ttl=10m0s\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Plain-Secret-1"), std::string::npos);
  EXPECT_EQ(out.find(std::string(80, 'q')), std::string::npos);

  // Trimmed when hashed and at login.
  auto login = m->Authenticate("plain", " Plain-Secret-1\t");
  ASSERT_TRUE(login) << login.error().Message();
  EXPECT_EQ(login->session.Username, "plain");
  EXPECT_FALSE(m->Authenticate("toolong", std::string(80, 'q')));
}

// A TTL of zero or less falls back to twelve hours; the log writes it as hours, minutes and
// seconds, so 90 minutes reads 1h30m0s, and each issued session spans exactly the TTL.
TEST_F(AuthManagerTest, TokenLifetimeDefaultsToTwelveHours) {
  struct Case {
    int64_t minutes;
    std::chrono::seconds ttl;
    const char* text;
  } cases[] = {{0, 12h, "12h0m0s"}, {-5, 12h, "12h0m0s"}, {10, 10min, "10m0s"}, {90, 90min, "1h30m0s"}};
  for (const auto& c : cases) {
    LogCapture local;
    models::AuthConfig cfg = config(c.minutes);
    auto m = auth::Setup(&cfg, local.sink(), AuthOptions{[k = clock] { return k->now(); }, {}, kSweepInterval});
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)->TokenTTL(), c.ttl);
    EXPECT_NE(local.all().find(std::string("ttl=") + c.text + "\n"), std::string::npos) << local.all();
    auto login = (*m)->Authenticate("admin", "admin-pw");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->session.ExpiresAt - login->session.IssuedAt, c.ttl);
  }
}

// Names match without regard to case, so OPS and ops are one account and the later entry wins:
// logging in as Ops checks adminHash and returns the name ops with roles {second}. When hash and
// plain password are both given, only the hash verifies. UserCount 5 is Admin, viewer, ops, both
// and legacy.
TEST_F(AuthManagerTest, AccountsFollowTheConfiguredRules) {
  models::AuthConfig cfg = config();
  // Two names differing only in letter case: the later one is the account.
  cfg.Users.push_back({"OPS", "", viewerHash, "", {"first"}});
  cfg.Users.push_back({"ops", "", adminHash, "", {"second"}});
  // Hash and password both given: only the hash counts.
  cfg.Users.push_back({"both", "plain-ignored", viewerHash, "", {}});
  // role alone grants nothing.
  cfg.Users.push_back({"legacy", "", adminHash, "admin", {}});
  auto m = make(cfg);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->UserCount(), 5u);

  auto ops = m->Authenticate("Ops", "admin-pw");
  ASSERT_TRUE(ops);
  EXPECT_EQ(ops->session.Username, "ops");
  EXPECT_EQ(ops->session.Roles, std::vector<std::string>{"second"});
  EXPECT_FALSE(m->Authenticate("OPS", "viewer-pw"));

  EXPECT_TRUE(m->Authenticate("both", "viewer-pw"));
  EXPECT_TRUE(Is(m->Authenticate("both", "plain-ignored").error(), ErrInvalidCredentials));

  auto legacy = m->Authenticate("legacy", "admin-pw");
  ASSERT_TRUE(legacy);
  EXPECT_TRUE(legacy->session.Roles.empty());
}

// The token is the unpadded base64url text of 32 random bytes (43 characters), a dot, then the
// 43-character base64url signature of those raw bytes, 87 in all. The session's Token field holds
// only the base segment; Username keeps the configured spelling Admin though the login used "
// ADMIN ", and ExpiresAt is IssuedAt plus the TTL.
TEST_F(AuthManagerTest, LoginIssuesSignedTokenAndSessionCopy) {
  auto m = make(config(10));
  ASSERT_TRUE(m);
  TimePoint t0 = clock->now();
  auto login = m->Authenticate("  ADMIN ", "admin-pw");
  ASSERT_TRUE(login) << login.error().Message();

  const std::string& token = login->token;
  ASSERT_EQ(token.size(), 87u);
  ASSERT_EQ(token[43], '.');
  std::string base = token.substr(0, 43);
  auto raw = Base64URLDecode(base);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 32u);
  // The signature covers the raw bytes under the trimmed secret.
  EXPECT_EQ(token.substr(44), Base64URLEncode(ComputeSignature("topsecret", *raw)));

  const AuthSession& s = login->session;
  EXPECT_EQ(s.Token, base);
  EXPECT_EQ(s.Username, "Admin");
  EXPECT_EQ(s.Roles, std::vector<std::string>{"admin"});
  EXPECT_EQ(s.IssuedAt, t0);
  EXPECT_EQ(s.ExpiresAt, t0 + 10min);

  // Callers own their copy.
  login->session.Roles.push_back("root");
  auto again = m->ValidateToken(token);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Roles, std::vector<std::string>{"admin"});
  EXPECT_EQ(again->Username, "Admin");

  // Each login is its own session.
  auto second = m->Authenticate("admin", "admin-pw");
  ASSERT_TRUE(second);
  EXPECT_NE(second->token, token);
  EXPECT_EQ(m->SessionCount(), 2u);
}

// Blank fields, an unknown user, a wrong password and a password differing only in case all give
// the same ErrInvalidCredentials, and none leaves a session behind.
TEST_F(AuthManagerTest, RefusedLoginsAreInvalidCredentials) {
  auto m = make(config());
  ASSERT_TRUE(m);
  struct Case {
    const char* user;
    const char* pass;
  } cases[] = {{"", "admin-pw"}, {"admin", ""}, {"  ", "  "}, {"nobody", "admin-pw"},
               {"admin", "viewer-pw"}, {"admin", "Admin-pw"}};
  for (const auto& c : cases) {
    auto r = m->Authenticate(c.user, c.pass);
    ASSERT_FALSE(r) << c.user << "/" << c.pass;
    EXPECT_TRUE(Is(r.error(), ErrInvalidCredentials));
    EXPECT_EQ(r.error().Message(), "invalid username or password");
  }
  EXPECT_EQ(m->SessionCount(), 0u);
}

// The injected random source fails, so no token can be made: the error wraps the cause behind a
// prefix, still matches it through Is, is not taken for bad credentials, and no session is stored.
TEST_F(AuthManagerTest, RandomSourceFailureStoresNothing) {
  sys::Error cause = sys::Error::New("entropy exhausted");
  AuthOptions opts;
  opts.randomBytes = [cause](unsigned char*, size_t) { return sys::Status(cause); };
  auto m = make(config(), opts);
  ASSERT_TRUE(m);
  auto r = m->Authenticate("admin", "admin-pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to generate random token: entropy exhausted");
  EXPECT_TRUE(Is(r.error(), cause));
  EXPECT_FALSE(Is(r.error(), ErrInvalidCredentials));
  EXPECT_EQ(m->SessionCount(), 0u);
}

TEST_F(AuthManagerTest, ForgedAndMalformedTokensAreRefused) {
  auto m = make(config());
  ASSERT_TRUE(m);
  auto login = m->Authenticate("admin", "admin-pw");
  ASSERT_TRUE(login);
  const std::string token = login->token;
  const std::string base = token.substr(0, 43), sig = token.substr(44);
  auto raw = *Base64URLDecode(base);

  // Swaps one character for A or B, whichever differs, so each altered token differs from the
  // issued one in exactly that position.
  auto flip = [](std::string s, size_t i) {
    s[i] = s[i] == 'A' ? 'B' : 'A';
    return s;
  };
  // A base the server never issued, correctly signed.
  std::string otherRaw(32, '\x11');
  std::string unknown = Base64URLEncode(otherRaw) + "." + Base64URLEncode(ComputeSignature("topsecret", otherRaw));

  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"empty", ""},
      {"base only", base},
      {"third segment", token + "." + sig},
      {"empty signature", base + "."},
      {"empty base", "." + sig},
      {"blank signature", base + ".   "},
      {"signature altered at start", base + "." + flip(sig, 0)},
      {"signature altered at end", base + "." + flip(sig, 42)},
      {"base altered", flip(base, 5) + "." + sig},
      {"not base64", base + ".!!!"},
      {"padded", token + "="},
      {"other secret", base + "." + Base64URLEncode(ComputeSignature("othersecret", raw))},
      {"untrimmed secret", base + "." + Base64URLEncode(ComputeSignature("  topsecret  ", raw))},
      {"unknown session", unknown},
  };
  for (const auto& c : cases) {
    auto r = m->ValidateToken(c.token);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrInvalidToken)) << c.name;
  }
  EXPECT_EQ(ErrInvalidToken.Message(), "invalid session token");

  // White space around either segment is trimmed away.
  EXPECT_TRUE(m->ValidateToken(" " + base + "\t. " + sig + "\n"));
  EXPECT_TRUE(m->ValidateToken(token));
}

// Expiry is inclusive: at exactly ExpiresAt the token still validates and the check leaves
// ExpiresAt unchanged; one nanosecond later it is refused and the session is dropped during that
// check.
TEST_F(AuthManagerTest, ExpiryIsJudgedByWallClockAndNeverExtended) {
  auto m = make(config(10));
  ASSERT_TRUE(m);
  auto login = m->Authenticate("admin", "admin-pw");
  ASSERT_TRUE(login);

  clock->advance(5min);
  ASSERT_TRUE(m->ValidateToken(login->token));
  clock->advance(5min);  // exactly ExpiresAt: still valid, and not extended by the checks
  auto atExpiry = m->ValidateToken(login->token);
  ASSERT_TRUE(atExpiry);
  EXPECT_EQ(atExpiry->ExpiresAt, login->session.ExpiresAt);

  clock->advance(1ns);
  EXPECT_TRUE(Is(m->ValidateToken(login->token).error(), ErrInvalidToken));
  // Gone at once, not only after the next sweep.
  EXPECT_EQ(m->SessionCount(), 0u);
}

TEST_F(AuthManagerTest, RevokeEndsOnlyThatSession) {
  auto m = make(config());
  ASSERT_TRUE(m);
  auto a = m->Authenticate("admin", "admin-pw");
  auto b = m->Authenticate("admin", "admin-pw");
  ASSERT_TRUE(a && b);

  // RevokeToken ignores input it cannot parse and leaves every other session untouched.
  m->RevokeToken("garbage");
  m->RevokeToken("a.b.c");
  EXPECT_EQ(m->SessionCount(), 2u);

  // The signature is not checked on revoke: the base segment names the session.
  m->RevokeToken(a->token.substr(0, 43) + ".AAAA");
  EXPECT_TRUE(Is(m->ValidateToken(a->token).error(), ErrInvalidToken));
  EXPECT_TRUE(m->ValidateToken(b->token));
  m->RevokeToken(b->token);
  EXPECT_FALSE(m->ValidateToken(b->token));
  EXPECT_EQ(m->SessionCount(), 0u);
}

// With a 10 ms sweep, old is issued at t and young at t+6min; at t+11min old is a minute past its
// ten-minute TTL while young has four minutes left. The loop waits up to 500 rounds of 10 ms for
// the sweeper. After StopSweeper, young expires yet stays counted, showing SessionCount does not
// check expiry.
TEST_F(AuthManagerTest, SweeperForgetsExpiredSessions) {
  AuthOptions opts;
  opts.sweepInterval = 10ms;
  auto m = make(config(10), opts);
  ASSERT_TRUE(m);
  auto old = m->Authenticate("admin", "admin-pw");
  clock->advance(6min);
  auto young = m->Authenticate("viewer", "viewer-pw");
  ASSERT_TRUE(old && young);
  EXPECT_EQ(m->SessionCount(), 2u);

  clock->advance(5min);  // old is past its expiry, young is not
  for (int i = 0; i < 500 && m->SessionCount() != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(m->SessionCount(), 1u);
  EXPECT_TRUE(m->ValidateToken(young->token));

  m->StopSweeper();
  m->StopSweeper();  // idempotent
  clock->advance(1h);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(m->SessionCount(), 1u);  // nothing sweeps any more
}

// Setup here uses an empty sink and default options, so the real clock and default interval apply;
// replacing the result drops the last reference, and the test ends only once destruction returns.
TEST_F(AuthManagerTest, ManagerWithDefaultSweepIntervalShutsDownPromptly) {
  // The real one-minute sweeper must not hold up destruction.
  models::AuthConfig cfg = config();
  auto m = auth::Setup(&cfg, {});
  ASSERT_TRUE(m);
  ASSERT_TRUE(*m);
  m = sys::Result<std::shared_ptr<AuthManager>>(std::shared_ptr<AuthManager>());
  SUCCEED();
}

// Four threads alternate viewer and admin logins; each validates its own token 200 times, revokes
// it and checks it is refused, and failures are tallied in an atomic instead of asserted inside
// the threads, so at the end no session remains.
TEST_F(AuthManagerTest, ConcurrentLoginsAndValidationsAgree) {
  auto m = make(config());
  ASSERT_TRUE(m);
  std::vector<std::string> tokens(4);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto login = m->Authenticate(i % 2 ? "admin" : "viewer", i % 2 ? "admin-pw" : "viewer-pw");
      if (!login) {
        ++failures;
        return;
      }
      for (int k = 0; k < 200; ++k) {
        if (!m->ValidateToken(login->token)) ++failures;
      }
      m->RevokeToken(login->token);
      if (m->ValidateToken(login->token)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(m->SessionCount(), 0u);
}

}  // namespace
}  // namespace morvik::auth
