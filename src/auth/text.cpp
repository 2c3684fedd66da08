/*
 * Provides UTF-8 text helpers. decodeRune validates one sequence and refuses truncated sequences,
 * overlong forms, surrogates and values above U+10FFFF. TrimSpace decodes from both ends and stops
 * at the first invalid sequence or non-space, so invalid bytes are kept. ToLower decodes each code
 * point, lowers it and re-encodes it. LogSafe works byte by byte.
 */
#include "auth/text.h"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace morvik::auth {
namespace {

constexpr char32_t kRuneError = 0xFFFD;

// Decodes one code point at s[i]; returns its length, 0 for an invalid sequence.
size_t decodeRune(std::string_view s, size_t i, char32_t& out) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  size_t n;
  char32_t cp, min;
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and above exceed U+10FFFF.
  // For "é" (C3 A9), cp becomes 0x03 and then (0x03<<6)|0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // min rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return n;
}

void appendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // This range stops at U+200A, so the zero-width space U+200B is not trimmed.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The C.UTF-8 locale knows the case mapping of all of Unicode; the process locale may be "C".
locale_t utf8Locale() {
  // Created once. If the locale is missing, this is null and ToLower folds only ASCII.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t c;
    size_t n = decodeRune(s, begin, c);
    if (n == 0 || !isSpace(c)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    // Steps back over at most three continuation bytes. For 61 C2 A0 with end=3, start moves from
    // 2 to 1, decodes NBSP with length 2, and end becomes 1.
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) {
      --start;
    }
    char32_t c;
    size_t n = decodeRune(s, start, c);
    // A length that differs from the span, such as a stray continuation byte, stops trimming.
    if (n != end - start || !isSpace(c)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = decodeRune(s, i, c);
    // An invalid byte becomes EF BF BD and the scan advances one byte, so "\xFF" grows to three
    // bytes.
    if (n == 0) {
      appendRune(out, kRuneError);
      ++i;
      continue;
    }
    // ASCII is folded directly, without the locale.
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    } else if (loc != static_cast<locale_t>(nullptr)) {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    }
    appendRune(out, c);
    i += n;
  }
  return out;
}

std::string LogSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace morvik::auth
