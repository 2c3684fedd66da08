/*
 * Exercises the path multiplexer: CleanRequestPath's normalisation, longest-pattern selection
 * among exact and subtree patterns, 301 redirects for unclean paths and for subtree roots missing
 * their slash, the plain 404 fallback, StripPrefix, and refusal of bad registrations. Each handler
 * made by tag writes its name and the decoded path, so a body shows both which pattern won and
 * what path it saw. MuxTest registers five overlapping patterns and drives them through a Handler
 * copy of the mux.
 */
#include <gtest/gtest.h>

#include "net/mux.h"
#include "support/recording_writer.h"

namespace morvik::net {
namespace {

// For example, tag("root") on /apix writes "root /apix", so one string checks both the winning
// pattern and the path it was given.
Handler tag(std::string name) {
  return [name](ResponseWriter& w, Request& r) { w.Write(name + " " + r.path); };
}

// A trailing slash survives cleaning because it marks a subtree (/a/b/../ gives /a/). A '..' at
// the root stays at the root (/../.. gives /). An empty or relative input gains a leading slash.
TEST(CleanRequestPath, GoRules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},          {"/", "/"},           {"a", "/a"},           {"/a/", "/a/"},
      {"//a//b", "/a/b"}, {"/a/./b/", "/a/b/"}, {"/a/../b", "/b"},     {"/../..", "/"},
      {"/a/b/..", "/a"},  {"/a/b/../", "/a/"},  {"/a//", "/a/"},       {"/.", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanRequestPath(c.in), c.want) << c.in;
}

class MuxTest : public ::testing::Test {
 protected:
  // /api (exact) and /api/ (subtree) are distinct patterns; / catches any path that no longer
  // pattern claims.
  void SetUp() override {
    ASSERT_TRUE(mux.Handle("/api", tag("api-exact")).ok());
    ASSERT_TRUE(mux.Handle("/api/", tag("api-tree")).ok());
    ASSERT_TRUE(mux.Handle("/api/bots/", tag("bots-tree")).ok());
    ASSERT_TRUE(mux.Handle("/wap/", tag("wap-tree")).ok());
    ASSERT_TRUE(mux.Handle("/", tag("root")).ok());
  }

  testing::RecordingWriter serve(const std::string& method, const std::string& target) {
    testing::RecordingWriter w;
    auto r = testing::MakeRequest(method, target);
    Handler h = mux;  // a copy shares the routing table
    h(w, r);
    return w;
  }

  ServeMux mux;
};

// The longest matching pattern decides. /api/bots/x/pairs matches /, /api/ and /api/bots/, and the
// last wins. /apix matches neither /api, which is exact, nor /api/, which needs the slash, so it
// falls to root. The BTC%2FUSDT case shows that matching uses the decoded path.
TEST_F(MuxTest, LongestPatternWins) {
  struct Case {
    const char* target;
    const char* body;
  } cases[] = {
      {"/api", "api-exact /api"},
      {"/api/", "api-tree /api/"},
      {"/api/system/status", "api-tree /api/system/status"},
      {"/api/bots/x/pairs", "bots-tree /api/bots/x/pairs"},
      {"/apix", "root /apix"},
      {"/wap/assets/a.js", "wap-tree /wap/assets/a.js"},
      {"/anything/else", "root /anything/else"},
      {"/api/bots/BTC%2FUSDT", "bots-tree /api/bots/BTC/USDT"},  // matched decoded
  };
  for (const auto& c : cases) {
    auto w = serve("GET", c.target);
    EXPECT_EQ(w.Status(), 200) << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
  }
}

// Unclean paths get a 301 to the cleaned path, with the raw query copied unchanged (a%20b stays
// encoded). /wap matches no pattern, but /wap/ is registered, so it is redirected to the subtree
// root instead of falling through to /.
TEST_F(MuxTest, UncleanPathsRedirectKeepingQuery) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/api//bots?x=1", "/api/bots?x=1"},
      {"/a/../api/status", "/api/status"},
      {"/./wap/", "/wap/"},
      {"/x/y/..?q=a%20b", "/x?q=a%20b"},
      {"/wap", "/wap/"},  // subtree without its slash
      {"/wap?m=1", "/wap/?m=1"},
  };
  for (const auto& c : cases) {
    auto w = serve("GET", c.target);
    EXPECT_EQ(w.Status(), 301) << c.target;
    EXPECT_EQ(w.sent().Get("Location"), c.location) << c.target;
  }
}

// With no / catch-all registered, an unmatched path gets the mux's own 404 with a fixed plain-text
// body.
TEST(ServeMux, NoMatchIsPlainNotFound) {
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/only", tag("only")).ok());
  testing::RecordingWriter w;
  auto r = testing::MakeRequest("GET", "/other");
  mux(w, r);
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.sent().Get("Content-Type"), "text/plain; charset=utf-8");
}

// An exact /wap registration wins over the subtree's missing-slash redirect, so /wap is served
// with 200, not 301.
TEST(ServeMux, ExactPatternStopsSlashRedirect) {
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/wap", tag("wap-exact")).ok());
  ASSERT_TRUE(mux.Handle("/wap/", tag("wap-tree")).ok());
  testing::RecordingWriter w;
  auto r = testing::MakeRequest("GET", "/wap");
  mux(w, r);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body, "wap-exact /wap");
}

// StripPrefix cuts the prefix from both the decoded and the raw path; /wap alone leaves both
// empty, hence a body of a single space.
TEST(StripPrefix, ShortensBothPathsOrAnswersNotFound) {
  Handler inner = [](ResponseWriter& w, Request& r) { w.Write(r.path + " " + r.rawPath); };
  Handler h = StripPrefix("/wap", inner);
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/wap/assets/a%20b.js", 200, "/assets/a b.js /assets/a%20b.js"},
      {"/wap/", 200, "/ /"},
      {"/wap", 200, " "},
      {"/w%61p/x", 404, "404 page not found\n"},  // only the decoded path has the prefix
      {"/other", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    testing::RecordingWriter w;
    auto r = testing::MakeRequest("GET", c.target);
    // Saved so the last check can show that the caller's request keeps its path after inner has
    // seen the shortened one.
    std::string before = r.path;
    h(w, r);
    EXPECT_EQ(w.Status(), c.status) << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
    EXPECT_EQ(r.path, before) << c.target;
  }
}

// A duplicate pattern is refused with a message naming it; an empty pattern, one without a leading
// slash and a null handler are refused too.
TEST(ServeMux, RejectsBadAndDuplicatePatterns) {
  ServeMux mux;
  EXPECT_TRUE(mux.Handle("/a", tag("a")).ok());
  auto dup = mux.Handle("/a", tag("b"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Message(), "http: multiple registrations for /a");
  EXPECT_FALSE(mux.Handle("", tag("x")).ok());
  EXPECT_FALSE(mux.Handle("noslash", tag("x")).ok());
  EXPECT_FALSE(mux.Handle("/n", nullptr).ok());
}

}  // namespace
}  // namespace morvik::net
