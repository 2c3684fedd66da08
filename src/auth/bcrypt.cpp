/*
 * Hashes and checks bcrypt passwords with libxcrypt's reentrant crypt_r. HashPassword rejects an
 * overlong password or one with a NUL byte, draws a "$2b$" salt and hashes a wiped copy of the
 * password. CheckPassword accepts only bcrypt-prefixed hashes, rehashes the password with the
 * stored hash as the setting and compares the whole output. Each call owns its own work area, so
 * no state is shared between calls.
 */
#include "auth/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace morvik::auth {
namespace {

// "$2b$10$..." passes this check, while "$1$..." or a bare "$2b$" does not.
bool isBcryptHash(std::string_view hash) {
  return hash.size() > 4 && hash[0] == '$' && hash[1] == '2' &&
         (hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'y') && hash[3] == '$';
}

// crypt_r's work area is ~32 KB: keep it off the stack, and wipe it because it held the
// password's key schedule.
struct CryptArea {
  // The work area starts zeroed before crypt_r first uses it.
  CryptArea() : data(std::make_unique<crypt_data>()) { std::memset(data.get(), 0, sizeof(crypt_data)); }
  ~CryptArea() { OPENSSL_cleanse(data.get(), sizeof(crypt_data)); }
  std::unique_ptr<crypt_data> data;
};

}  // namespace

sys::Result<std::string> HashPassword(std::string_view password, int cost) {
  if (password.size() > kBcryptMaxPasswordBytes) {
    return sys::Error::New("bcrypt: password length exceeds 72 bytes");
  }
  if (password.find('\0') != std::string_view::npos) {
    return sys::Error::New("bcrypt: password contains a NUL byte");
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // errno is reset so that a stale value is not reported as the cause.
  errno = 0;
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) == nullptr) {
    return sys::Errorf("bcrypt: cannot generate salt: {}", std::strerror(errno));
  }
  std::string phrase(password);
  CryptArea area;
  errno = 0;
  const char* out = crypt_r(phrase.c_str(), salt, area.data.get());
  OPENSSL_cleanse(phrase.data(), phrase.size());
  // crypt_r signals failure with null or with an output that starts with '*'.
  if (out == nullptr || out[0] == '*') {
    return sys::Errorf("bcrypt: hashing failed: {}", errno ? std::strerror(errno) : "invalid setting");
  }
  // Copied out before the work area holding it is wiped.
  return std::string(out);
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (!isBcryptHash(hash) || password.find('\0') != std::string_view::npos ||
      hash.find('\0') != std::string_view::npos) {
    return false;
  }
  // The NUL checks above ensure these C-string copies are not cut short.
  std::string setting(hash);
  std::string phrase(password);
  CryptArea area;
  const char* out = crypt_r(phrase.c_str(), setting.c_str(), area.data.get());
  OPENSSL_cleanse(phrase.data(), phrase.size());
  if (out == nullptr || out[0] == '*') return false;
  size_t n = std::strlen(out);
  // Lengths are compared first, so CRYPTO_memcmp only ever runs over equal spans.
  return n == hash.size() && CRYPTO_memcmp(out, hash.data(), n) == 0;
}

}  // namespace morvik::auth
