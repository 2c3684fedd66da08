/*
 * Encodes and strictly decodes unpadded URL-safe base64, computes HMAC-SHA256 signatures through
 * OpenSSL, and compares byte strings without an early exit. The encoder packs each three bytes
 * into 24 bits and emits four 6-bit alphabet indexes, with a two- or three-character tail for a
 * short remainder; the decoder runs the reverse through a bit accumulator. The functions share no
 * state.
 */
#include "auth/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace morvik::auth {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string Base64URLEncode(std::string_view bytes) {
  std::string out;
  // Rounds 4n/3 up: 5 bytes give (20+2)/3 = 7 characters, one full group of four plus a
  // three-character tail.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  // The cast keeps bytes of 0x80 and above from sign-extending before they are shifted.
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte (8 bits) needs two characters, whose last 4 bits are zero; two leftover
  // bytes (16 bits) need three, whose last 2 bits are zero.
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  // A remainder of one character carries only 6 bits, too few for a byte; for example, "QUJ" gives
  // 18 bits, which is two bytes and 2 spare bits.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = decodeChar(c);
    if (v < 0) return std::nullopt;
    // At most 13 bits are pending here, so older bits that shift out of the 32-bit accumulator are
    // never needed again.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Left-over bits of a short final group must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string ComputeSignature(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // HMAC stores the digest length in len, 32 for SHA-256; md is sized for the largest digest
  // OpenSSL can produce.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md.data(), &len);
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Unequal lengths return false before any byte is compared, so only the length affects timing.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace morvik::auth
