// The session manager: login accounts (bcrypt hashes) and the sessions opened by logins,
// each known by the random base segment of a signed token "base.signature". Sessions live
// in memory only. One reader/writer mutex guards accounts and sessions; bcrypt and the
// signature checks run outside it, and nothing else is locked while it is held. A
// background sweeper forgets expired sessions every minute until the manager is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "models/config.h"
#include "sys/error.h"
#include "utils/diag.h"

namespace morvik::auth {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

extern const sys::Error ErrAuthDisabled;        // "authentication is not enabled"
extern const sys::Error ErrInvalidCredentials;  // "invalid username or password"
extern const sys::Error ErrInvalidToken;        // "invalid session token"

inline constexpr std::chrono::minutes kDefaultTokenTTL{720};
inline constexpr std::chrono::seconds kSweepInterval{60};
inline constexpr size_t kTokenBytes = 32;

// One open session; handed out as a copy, so holders read it without locking.
struct AuthSession {
  std::string Token;  // the token's base segment, not the signed token
  std::string Username;
  std::vector<std::string> Roles;
  TimePoint IssuedAt;
  TimePoint ExpiresAt;
};

struct LoginResult {
  std::string token;  // "base.signature", 87 characters
  AuthSession session;
};

// Seams for tests; the defaults are the wall clock, the OS random source and one minute.
struct AuthOptions {
  std::function<TimePoint()> now;
  std::function<sys::Status(unsigned char* buf, size_t n)> randomBytes;
  std::chrono::milliseconds sweepInterval = kSweepInterval;
};

class AuthManager {
 public:
  ~AuthManager();
  AuthManager(const AuthManager&) = delete;
  AuthManager& operator=(const AuthManager&) = delete;

  // Checks the credentials and opens a new session. ErrInvalidCredentials for an empty,
  // unknown or wrong name or password; "failed to generate random token: %w" when the
  // random source fails (nothing stored then).
  sys::Result<LoginResult> Authenticate(std::string_view username, std::string_view password);

  // The session of a well-formed, correctly signed, known and unexpired token, else
  // ErrInvalidToken. An expired session is removed on the way; validation never extends one.
  sys::Result<AuthSession> ValidateToken(std::string_view token);

  // Removes the session of a well-formed token; the signature is not checked.
  void RevokeToken(std::string_view token);

  size_t UserCount() const;
  size_t SessionCount() const;
  std::chrono::seconds TokenTTL() const { return tokenTTL_; }

  // Stops the sweeper and waits for it; idempotent. The destructor does the same.
  void StopSweeper();

 private:
  friend sys::Result<std::shared_ptr<AuthManager>> Setup(const models::AuthConfig* cfg,
                                                         utils::DiagSink diag, AuthOptions opts);

  struct userRecord {
    std::string Username;
    std::string PasswordHash;
    std::vector<std::string> Roles;
  };
  struct segments {
    std::string key;  // trimmed first part
    std::string raw;  // its decoded bytes
    std::string sig;  // decoded second part
  };

  AuthManager(std::map<std::string, userRecord> users, std::string secret,
              std::chrono::seconds ttl, AuthOptions opts);

  TimePoint now() const;
  sys::Result<std::string> generateBaseToken(std::string& raw);
  std::string buildSignedToken(const std::string& base, const std::string& raw) const;
  std::string computeSignature(std::string_view raw) const;
  bool verifySignature(const segments& s) const;
  static bool extractBaseSegment(std::string_view token, segments& out);
  void startSessionSweeper();
  void pruneExpiredSessions();

  mutable std::shared_mutex mu_;
  std::map<std::string, userRecord> users_;               // key: lower-cased user name
  std::unordered_map<std::string, AuthSession> sessions_;  // key: token base segment
  const std::string secret_;
  const std::chrono::seconds tokenTTL_;
  AuthOptions opts_;

  std::once_flag sweeperOnce_;
  std::mutex sweepMu_;  // only for the sweeper's timed wait
  std::condition_variable_any sweepCv_;
  std::jthread sweeper_;  // last member: stopped and joined before the rest is destroyed
};

// Builds the manager from the login section. No section: no manager and no error. Fails
// with "auth secret is empty" or "no valid auth users configured". Starts the sweeper.
sys::Result<std::shared_ptr<AuthManager>> Setup(const models::AuthConfig* cfg,
                                                utils::DiagSink diag = {}, AuthOptions opts = {});

// The operations on a manager that may be absent: ErrAuthDisabled, nothing, or 0 then.
sys::Result<LoginResult> Authenticate(AuthManager* m, std::string_view username,
                                      std::string_view password);
sys::Result<AuthSession> ValidateToken(AuthManager* m, std::string_view token);
void RevokeToken(AuthManager* m, std::string_view token);
size_t UserCount(const AuthManager* m);

}  // namespace morvik::auth
