// bcrypt, base64 and HMAC pieces of the session tokens, and the text rules of login names.
#include <gtest/gtest.h>

#include "auth/bcrypt.h"
#include "auth/text.h"
#include "auth/token.h"

namespace morvik::auth {
namespace {

std::string hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(Bcrypt, HashesAtCostTenAndChecksOnlyTheRightPassword) {
  auto hash = HashPassword("s3cret pass");
  ASSERT_TRUE(hash) << hash.error().Message();
  EXPECT_EQ(hash->substr(0, 7), "$2b$10$");
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(CheckPassword(*hash, "s3cret pass"));
  EXPECT_FALSE(CheckPassword(*hash, "s3cret pas"));
  EXPECT_FALSE(CheckPassword(*hash, "S3cret pass"));
  EXPECT_FALSE(CheckPassword(*hash, ""));
  // Same password, fresh salt each time.
  auto again = HashPassword("s3cret pass");
  ASSERT_TRUE(again);
  EXPECT_NE(*hash, *again);
}

TEST(Bcrypt, AcceptsTheOtherBcryptPrefixesAndNothingElse) {
  auto hash = HashPassword("pw", 4);
  ASSERT_TRUE(hash);
  for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
    std::string h = prefix + hash->substr(4);
    EXPECT_TRUE(CheckPassword(h, "pw")) << prefix;
    EXPECT_FALSE(CheckPassword(h, "px")) << prefix;
  }
  // A well-formed hash of another scheme, a truncated hash and garbage never match.
  EXPECT_FALSE(CheckPassword("$1$abcdefgh$G//4keteveJp0qb8z2DxG/", "pw"));
  EXPECT_FALSE(CheckPassword(hash->substr(0, 40), "pw"));
  EXPECT_FALSE(CheckPassword("*", "pw"));
  EXPECT_FALSE(CheckPassword("", ""));
}

TEST(Bcrypt, RefusesWhatItCannotHashFaithfully) {
  std::string limit(72, 'x');
  ASSERT_TRUE(HashPassword(limit, 4));
  auto tooLong = HashPassword(limit + "y", 4);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Message(), "bcrypt: password length exceeds 72 bytes");
  EXPECT_FALSE(HashPassword(std::string("ab\0cd", 5), 4));

  // A NUL would cut the text the library sees: "pw\0anything" must not pass for "pw".
  auto hash = HashPassword("pw", 4);
  ASSERT_TRUE(hash);
  EXPECT_FALSE(CheckPassword(*hash, std::string("pw\0x", 4)));
}

TEST(Token, Base64URLRoundTripsWithoutPadding) {
  struct Case {
    std::string raw, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {std::string("\xfb\xff\xbf", 3), "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64URLEncode(c.raw), c.text);
    auto back = Base64URLDecode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.raw);
  }
  std::string bytes(32, '\x5a');
  EXPECT_EQ(Base64URLEncode(bytes).size(), 43u);
}

TEST(Token, Base64URLDecodeIsStrict) {
  // Padding, characters outside the URL alphabet, line breaks, an impossible length, and
  // final characters whose unused low bits are set ("Zh", "Zm-"): one spelling per token.
  for (const char* bad : {"Zg==", "Zm9v+w", "Zm9v/w", "Zm\n8", "Z", "Zh", "Zm 8", "Zm.8", "Zm-"}) {
    EXPECT_FALSE(Base64URLDecode(bad)) << bad;
  }
  EXPECT_TRUE(Base64URLDecode("Zm8"));
}

TEST(Token, SignatureIsHmacSha256) {
  // RFC 4231 test case 2.
  EXPECT_EQ(hex(ComputeSignature("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

TEST(Text, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  admin\t\n", "admin"},
      {"\xc2\xa0pw\xe3\x80\x80", "pw"},       // NBSP, ideographic space
      {"\xe2\x80\x83x y\xc2\x85", "x y"},     // em space, NEL
      {"\xe7\xae\xa1\xe7\x90\x86", "\xe7\xae\xa1\xe7\x90\x86"},  // 管理 untouched
      {"\xff a \xfe", "\xff a \xfe"},         // invalid bytes are not space
      {" \xc2", "\xc2"},                      // a cut sequence stays
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
}

TEST(Text, ToLowerFoldsUnicodeLetters) {
  EXPECT_EQ(ToLower("Admin"), "admin");
  EXPECT_EQ(ToLower("\xc3\x84RGER"), "\xc3\xa4rger");              // ÄRGER
  EXPECT_EQ(ToLower("\xd0\x9f\xd0\xb5\xd1\x82\xd1\x8f"), "\xd0\xbf\xd0\xb5\xd1\x82\xd1\x8f");  // Петя
  EXPECT_EQ(ToLower("\xe7\xae\xa1"), "\xe7\xae\xa1");
  EXPECT_EQ(ToLower("a\xffZ"), "a\xef\xbf\xbdz");
}

TEST(Text, LogSafeKeepsOneLine) {
  EXPECT_EQ(LogSafe("admin"), "admin");
  EXPECT_EQ(LogSafe("a\nb\rc\td\x01"), "a\\nb\\rc\\td\\x01");
  EXPECT_EQ(LogSafe("\xe7\xae\xa1"), "\xe7\xae\xa1");
}

}  // namespace
}  // namespace morvik::auth
