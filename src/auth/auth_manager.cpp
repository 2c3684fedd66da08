/*
 * Builds and runs the session manager. Setup trims and checks the login section, hashes any plain
 * passwords, keys the accounts by lower-cased name, clamps the token lifetime and then starts the
 * sweeper. Authenticate checks the password with bcrypt outside the lock, draws random bytes for a
 * new token base, signs those bytes with the secret and stores the session under the base text.
 * ValidateToken and RevokeToken split a token at its single dot and decode both halves; validation
 * also recomputes the signature before it looks up the session. The free functions at the end
 * accept an absent manager.
 */
#include "auth/auth_manager.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

#include "auth/bcrypt.h"
#include "auth/text.h"
#include "auth/token.h"
#include "utils/timefmt.h"

namespace morvik::auth {

const sys::Error ErrAuthDisabled = sys::Error::New("authentication is not enabled");
const sys::Error ErrInvalidCredentials = sys::Error::New("invalid username or password");
const sys::Error ErrInvalidToken = sys::Error::New("invalid session token");

namespace {

// The longest lifetime whose whole seconds still fit a cookie's Max-Age (about 68 years);
// larger settings would overflow the expiry time.
constexpr int64_t kMaxTTLMinutes = INT_MAX / 60;

// RAND_bytes returns 1 on success. Otherwise the first queued OpenSSL error text becomes the
// error, or a fixed text when the queue is empty.
sys::Status osRandomBytes(unsigned char* buf, size_t n) {
  if (RAND_bytes(buf, static_cast<int>(n)) == 1) return sys::Ok();
  unsigned long code = ERR_get_error();
  char text[256] = "random source unavailable";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return sys::Error::New(text);
}

// A hash that no account has, checked against when the user name is unknown, so a refused
// login costs one bcrypt round either way and the reply time does not tell which names exist.
const std::string& decoyHash() {
  static const std::string hash = [] {
    unsigned char raw[16];
    if (!osRandomBytes(raw, sizeof raw)) return std::string();
    auto h = HashPassword(Base64URLEncode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw)));
    return h ? *h : std::string();
  }();
  return hash;
}

// Trimmed copy that wipes itself: the plain password never outlives its use.
struct SecretText {
  // Trimming happens here, so a password made only of spaces counts as empty.
  explicit SecretText(std::string_view s) : text(TrimSpace(s)) {}
  // Runs at scope exit on every return path, early rejections included.
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
  std::string text;
};

}  // namespace

sys::Result<std::shared_ptr<AuthManager>> Setup(const models::AuthConfig* cfg, utils::DiagSink diag,
                                                AuthOptions opts) {
  if (cfg == nullptr) return std::shared_ptr<AuthManager>();
  std::string secret = TrimSpace(cfg->Secret);
  if (secret.empty()) return sys::Error::New("auth secret is empty");

  std::map<std::string, AuthManager::userRecord> users;
  for (const auto& entry : cfg->Users) {
    std::string username = TrimSpace(entry.Username);
    std::string hash = TrimSpace(entry.PasswordHash);
    // A stored hash wins. A plain password is hashed only when no hash is given. A hashing
    // failure, such as a password over 72 bytes, drops that one user and the loop goes on.
    if (hash.empty()) {
      SecretText password(entry.Password);
      if (!password.text.empty()) {
        auto hashed = HashPassword(password.text);
        if (!hashed) {
          utils::Diag(diag, "[auth:init] username={} action=hash_plain_password status=error error={}\n",
                      username, hashed.error());
          continue;
        }
        utils::Diag(diag, "[auth:init] username={} action=hash_plain_password status=success\n", username);
        hash = std::move(*hashed);
      }
    }
    // Entries with no name, or with neither a hash nor a password, are dropped silently.
    if (username.empty() || hash.empty()) continue;
    // A later entry whose name differs only in letter case replaces the earlier one.
    users[ToLower(username)] = AuthManager::userRecord{username, hash, entry.Roles};
  }
  if (users.empty()) return sys::Error::New("no valid auth users configured");

  // A lifetime below 1 minute falls back to 720 minutes, and 30 gives 1800 s. The cap is
  // INT_MAX/60 = 35791394 minutes, whose seconds (2147483640) still fit an int.
  int64_t minutes = cfg->TokenTTLMinutes < 1 ? kDefaultTokenTTL.count() : cfg->TokenTTLMinutes;
  if (minutes > kMaxTTLMinutes) minutes = kMaxTTLMinutes;
  std::chrono::seconds ttl = std::chrono::minutes(minutes);

  size_t count = users.size();
  // The constructor is private and Setup is its friend, so plain new is used here instead of
  // make_shared.
  std::shared_ptr<AuthManager> m(new AuthManager(std::move(users), std::move(secret), ttl, std::move(opts)));
  // Started only after construction, so the thread sees a complete object.
  m->startSessionSweeper();
  utils::Diag(diag, "[auth:init] status=ready users={} ttl={}\n", count, utils::FormatDuration(ttl));
  return m;
}

AuthManager::AuthManager(std::map<std::string, userRecord> users, std::string secret,
                         std::chrono::seconds ttl, AuthOptions opts)
    : users_(std::move(users)), secret_(std::move(secret)), tokenTTL_(ttl), opts_(std::move(opts)) {
  // Falls back to the OS random source when the options inject none.
  if (!opts_.randomBytes) opts_.randomBytes = osRandomBytes;
}

AuthManager::~AuthManager() { StopSweeper(); }

void AuthManager::StopSweeper() {
  sweeper_.request_stop();
  // request_stop wakes the sweeper's timed wait through its stop token. The join is skipped when
  // the sweeper thread itself calls this, because a thread cannot join itself.
  if (sweeper_.joinable() && sweeper_.get_id() != std::this_thread::get_id()) sweeper_.join();
}

TimePoint AuthManager::now() const { return opts_.now ? opts_.now() : Clock::now(); }

sys::Result<LoginResult> AuthManager::Authenticate(std::string_view username, std::string_view password) {
  std::string name = TrimSpace(username);
  SecretText pass(password);
  // An empty name or password is rejected before any lookup or bcrypt work.
  if (name.empty() || pass.text.empty()) return ErrInvalidCredentials;

  std::optional<userRecord> user;
  {
    std::shared_lock lock(mu_);
    // The lookup ignores letter case because of the lower-cased key. The record is copied, so the
    // lock can be released before bcrypt runs.
    auto it = users_.find(ToLower(name));
    if (it != users_.end()) user = it->second;
  }
  // bcrypt runs outside the lock so validations of other requests are not held up.
  if (!user) {
    const std::string& decoy = decoyHash();
    if (!decoy.empty()) (void)CheckPassword(decoy, pass.text);
    return ErrInvalidCredentials;
  }
  if (!CheckPassword(user->PasswordHash, pass.text)) return ErrInvalidCredentials;

  std::string raw;
  // raw receives the random bytes, and base is their base64url text.
  auto base = generateBaseToken(raw);
  if (!base) return base.error();

  TimePoint t = now();
  // Both times come from a single now() call, so ExpiresAt - IssuedAt always equals the TTL.
  AuthSession session{*base, user->Username, user->Roles, t, t + tokenTTL_};
  // The signature covers the raw bytes, not the base text. The raw bytes are wiped right after.
  LoginResult result{buildSignedToken(*base, raw), session};
  OPENSSL_cleanse(raw.data(), raw.size());
  {
    std::unique_lock lock(mu_);
    sessions_[session.Token] = std::move(session);
  }
  return result;
}

sys::Result<AuthSession> AuthManager::ValidateToken(std::string_view token) {
  segments s;
  // The format and signature are checked before the map lookup, so a forged token never takes the
  // lock.
  if (!extractBaseSegment(token, s) || !verifySignature(s)) return ErrInvalidToken;
  std::optional<AuthSession> session;
  {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(s.key);
    if (it != sessions_.end()) session = it->second;
  }
  if (!session) return ErrInvalidToken;
  // Still valid at the very instant of ExpiresAt.
  if (now() > session->ExpiresAt) {
    // An expired session is erased under the write lock, then refused.
    std::unique_lock lock(mu_);
    sessions_.erase(s.key);
    return ErrInvalidToken;
  }
  return std::move(*session);
}

void AuthManager::RevokeToken(std::string_view token) {
  segments s;
  // A malformed token is ignored; an unknown key erases nothing.
  if (!extractBaseSegment(token, s)) return;
  std::unique_lock lock(mu_);
  sessions_.erase(s.key);
}

size_t AuthManager::UserCount() const {
  std::shared_lock lock(mu_);
  return users_.size();
}

size_t AuthManager::SessionCount() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

sys::Result<std::string> AuthManager::generateBaseToken(std::string& raw) {
  unsigned char buf[kTokenBytes];
  sys::Status st = opts_.randomBytes(buf, sizeof buf);
  if (!st) {
    return sys::Error::WithMessage("failed to generate random token: " + st.error().Message(), st.error());
  }
  // The stack buffer is wiped once its bytes are copied into raw.
  raw.assign(reinterpret_cast<const char*>(buf), sizeof buf);
  OPENSSL_cleanse(buf, sizeof buf);
  return Base64URLEncode(raw);
}

std::string AuthManager::computeSignature(std::string_view raw) const { return ComputeSignature(secret_, raw); }

std::string AuthManager::buildSignedToken(const std::string& base, const std::string& raw) const {
  return base + "." + Base64URLEncode(computeSignature(raw));
}

bool AuthManager::verifySignature(const segments& s) const {
  return ConstantTimeEqual(computeSignature(s.raw), s.sig);
}

bool AuthManager::extractBaseSegment(std::string_view token, segments& out) {
  size_t dot = token.find('.');
  // Exactly one dot is required, so "abc" and "a.b.c" are both rejected.
  if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos) return false;
  // The halves are trimmed before decoding, so " abc.sig" finds the same session key as "abc.sig".
  std::string first = TrimSpace(token.substr(0, dot));
  std::string second = TrimSpace(token.substr(dot + 1));
  if (first.empty() || second.empty()) return false;
  auto raw = Base64URLDecode(first);
  auto sig = Base64URLDecode(second);
  if (!raw || !sig) return false;
  out = segments{std::move(first), std::move(*raw), std::move(*sig)};
  return true;
}

void AuthManager::startSessionSweeper() {
  // call_once keeps a second call from starting a second thread.
  std::call_once(sweeperOnce_, [this] {
    sweeper_ = std::jthread([this](std::stop_token stop) {
      std::unique_lock lock(sweepMu_);
      while (!stop.stop_requested()) {
        // The predicate is always false, so the wait ends only when the interval elapses or a stop
        // is requested.
        sweepCv_.wait_for(lock, stop, opts_.sweepInterval, [] { return false; });
        if (stop.stop_requested()) return;
        lock.unlock();  // the session lock is never taken while holding another
        pruneExpiredSessions();
        lock.lock();
      }
    });
  });
}

void AuthManager::pruneExpiredSessions() {
  TimePoint t = now();
  std::unique_lock lock(mu_);
  // The comparison is strict, so a session at exactly ExpiresAt survives this sweep, which matches
  // ValidateToken.
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.ExpiresAt < t; });
}

sys::Result<LoginResult> Authenticate(AuthManager* m, std::string_view username, std::string_view password) {
  if (m == nullptr) return ErrAuthDisabled;
  return m->Authenticate(username, password);
}

sys::Result<AuthSession> ValidateToken(AuthManager* m, std::string_view token) {
  if (m == nullptr) return ErrAuthDisabled;
  return m->ValidateToken(token);
}

void RevokeToken(AuthManager* m, std::string_view token) {
  if (m != nullptr) m->RevokeToken(token);
}

size_t UserCount(const AuthManager* m) { return m == nullptr ? 0 : m->UserCount(); }

}  // namespace morvik::auth
