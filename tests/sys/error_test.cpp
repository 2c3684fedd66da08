/*
 * Checks the error and path helpers: a nil Error prints as <nil>, wrapping keeps the wrapped
 * sentinel's identity through further layers while equal text alone does not match, Result holds
 * either a value or an error, and the path functions give the cleaned and parent forms listed in
 * the table.
 */
#include "sys/error.h"

#include <gtest/gtest.h>

#include "sys/path.h"

namespace morvik::sys {
namespace {

// Sentinels that Is matches by identity, not by message text.
const Error kErrA = Error::New("alias active");
const Error kErrB = Error::New("other");

TEST(Error, NilAndText) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(ErrText(nil), "<nil>");
  EXPECT_EQ(fmt::format("{}", Errorf("x {}", 1)), "x 1");
}

TEST(Error, WrapKeepsIdentityThroughLayers) {
  Error cause = Error::New("disk full");
  Error w = Error::Wrap(kErrA, cause);
  EXPECT_EQ(w.Message(), "alias active: disk full");
  EXPECT_TRUE(Is(w, kErrA));
  EXPECT_FALSE(Is(w, kErrB));
  Error outer = Error::WithMessage("deploy: " + w.Message(), w);
  EXPECT_TRUE(Is(outer, kErrA));
  // Same text, different identity.
  EXPECT_FALSE(Is(Error::New("alias active"), kErrA));
}

TEST(Error, ResultCarriesValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  Result<int> bad = kErrB;
  EXPECT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kErrB));
  Status s;
  EXPECT_TRUE(s.ok());
}

TEST(Error, ListText) {
  EXPECT_EQ(ListText({}), "[]");
  EXPECT_EQ(ListText({"a", "b"}), "[a b]");
}

// Example from the table: "a//b/./c/.." loses the doubled slash and the ".", then ".." removes c,
// giving "a/b"; DirPath cleans what precedes the last slash, giving "a/b/c".
TEST(Path, GoSemantics) {
  struct Case {
    std::string in, clean, dir;
  } cases[] = {
      {"", ".", "."},          {"a", "a", "."},           {"/a/b", "/a/b", "/a"},
      {"a//b/./c/..", "a/b", "a/b/c"}, {"/../x", "/x", "/"},  {"../../a", "../../a", "../.."},
      {"./templates", "templates", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(DirPath(c.in), c.dir) << c.in;
  }
  EXPECT_EQ(JoinPath({"/a", "../b"}), "/b");
  EXPECT_EQ(JoinPath({"", "x"}), "x");
  // The dot sits in a directory element rather than the last element, so no extension is reported.
  EXPECT_EQ(ExtPath("a/b.c/d"), "");
  EXPECT_EQ(ExtPath("a/compose.yaml"), ".yaml");
}

}  // namespace
}  // namespace morvik::sys
