/*
 * Unit tests for the net/http.h helpers: percent escaping and unescaping, query and cookie lookup
 * on a request, Set-Cookie formatting, error and redirect replies recorded by a RecordingWriter,
 * HTTP date formatting and parsing, content sniffing and status texts. No server or socket is
 * involved.
 */
#include <gtest/gtest.h>

#include "net/http.h"
#include "support/recording_writer.h"

namespace morvik::net {
namespace {

// Each %XX is decoded exactly once and '+' stays literal. A truncated escape or a non-hex digit
// makes the whole result nullopt instead of a partial string.
TEST(Escaping, PathUnescapeDecodesOnceAndRejectsBadEscapes) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"BTC%2FUSDT%3AUSDT", "BTC/USDT:USDT"},
      {"a+b", "a+b"},
      {"%25", "%"},
      {"%2541", "%41"},  // decoded once only
      {"%e4%b8%ad", "\xe4\xb8\xad"},
      {"", ""},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"%zz", std::nullopt},
      {"abc%g1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathUnescape(c.in), c.want) << c.in;
  }
}

TEST(Escaping, QueryUnescapeTurnsPlusIntoSpace) {
  EXPECT_EQ(QueryUnescape("a+b%20c"), "a b c");
  EXPECT_EQ(QueryUnescape("%x"), std::nullopt);
}

// PathEscape encodes '/' but keeps ':', QueryEscape turns spaces into '+', and URLPathEscape keeps
// '/' and ':' while escaping spaces and '?'. The 256-byte round trip shows that every byte value
// survives each escaper with its unescaper.
TEST(Escaping, EscapersKeepTheirReservedSets) {
  EXPECT_EQ(PathEscape("BTC/USDT:USDT"), "BTC%2FUSDT:USDT");
  EXPECT_EQ(PathEscape("a b;c,d?e"), "a%20b%3Bc%2Cd%3Fe");
  EXPECT_EQ(PathEscape("中"), "%E4%B8%AD");
  EXPECT_EQ(QueryEscape("a b&c=d/"), "a+b%26c%3Dd%2F");
  EXPECT_EQ(URLPathEscape("/a b/c?d:e"), "/a%20b/c%3Fd:e");
  // Round trip of every byte value.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(PathUnescape(PathEscape(all)), all);
  EXPECT_EQ(QueryUnescape(QueryEscape(all)), all);
}

// Only the first decodable value of a name counts. A bare key, a key whose pair fails to decode
// and an absent key all read as empty.
TEST(RequestHelpers, QueryTakesFirstDecodedValue) {
  auto r = testing::MakeRequest("GET", "/x?a=1&b=hello+world&a=2&c=%ZZ&d");
  EXPECT_EQ(r.Query("a"), "1");
  EXPECT_EQ(r.Query("b"), "hello world");
  EXPECT_EQ(r.Query("c"), "");  // undecodable pairs are skipped
  EXPECT_EQ(r.Query("d"), "");
  EXPECT_EQ(r.Query("missing"), "");
}

// Pairs are read across all Cookie headers in order, with the first match winning. Spaces around
// pairs and surrounding quotes are removed. A missing name gives nullopt, while an empty value
// gives "".
TEST(RequestHelpers, CookieReadsFirstOfNameAcrossHeaders) {
  auto r = testing::MakeRequest("GET", "/");
  r.header.Add("Cookie", "theme=dark;  auth_token=abc.def ; other=1");
  r.header.Add("Cookie", "auth_token=second");
  EXPECT_EQ(r.Cookie("auth_token"), "abc.def");
  EXPECT_EQ(r.Cookie("theme"), "dark");
  EXPECT_EQ(r.Cookie("nope"), std::nullopt);

  auto q = testing::MakeRequest("GET", "/");
  q.header.Set("Cookie", "auth_token=\"quoted\"; empty=");
  EXPECT_EQ(q.Cookie("auth_token"), "quoted");
  EXPECT_EQ(q.Cookie("empty"), "");
}

// Attributes come out as Path, Expires, Max-Age, HttpOnly, Secure, SameSite whatever order the
// fields were set in.
TEST(Cookies, AttributesInFixedOrder) {
  Cookie c;
  c.name = "auth_token";
  c.value = "tok.sig";
  c.path = "/";
  c.expiresUnix = 1797350469;  // 2026-12-15 16:01:09 UTC
  c.maxAge = 43200;
  c.httpOnly = true;
  c.secure = true;
  c.sameSite = "Strict";
  EXPECT_EQ(CookieHeaderValue(c),
            "auth_token=tok.sig; Path=/; Expires=Tue, 15 Dec 2026 16:01:09 GMT; Max-Age=43200; "
            "HttpOnly; Secure; SameSite=Strict");

  // kCookieDeleteNow is written as Max-Age=0, with an empty value.
  Cookie del;
  del.name = "auth_token";
  del.path = "/";
  del.maxAge = kCookieDeleteNow;
  del.httpOnly = true;
  del.sameSite = "Strict";
  EXPECT_EQ(CookieHeaderValue(del), "auth_token=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");

  // ';', '"' and '\\' are dropped from the value, and the remaining space makes it quoted: "a bc".
  // An invalid name yields an empty header value.
  Cookie odd;
  odd.name = "n";
  odd.value = "a b;\"c\\";
  EXPECT_EQ(CookieHeaderValue(odd), "n=\"a bc\"");
  odd.name = "bad name";
  EXPECT_EQ(CookieHeaderValue(odd), "");

  testing::RecordingWriter w;
  // SetCookie adds a header each call rather than replacing, so both cookies are sent.
  SetCookie(w, c);
  SetCookie(w, del);
  EXPECT_EQ(w.header().Values("Set-Cookie").size(), 2u);
}

// HTTPError removes a Content-Length set beforehand, since the body is replaced by the message
// plus a newline.
TEST(Replies, HTTPErrorIsPlainTextWithNewline) {
  testing::RecordingWriter w;
  w.header().Set("Content-Length", "99");
  HTTPError(w, "Method not allowed", 405);
  EXPECT_EQ(w.Status(), 405);
  EXPECT_EQ(w.sent().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.sent().Has("Content-Length"));
  EXPECT_EQ(w.body, "Method not allowed\n");

  testing::RecordingWriter nf;
  auto r = testing::MakeRequest("GET", "/x");
  NotFound(nf, r);
  EXPECT_EQ(nf.Status(), 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
}

// Relative targets are resolved against the request path: "c" from /a/b gives /a/c, and "../up/"
// from /a/b/ gives /a/up/. Absolute URLs pass unchanged. Only GET gets the link body, with '&'
// escaped. HEAD still gets the HTML type, and POST gets neither type nor body.
TEST(Replies, RedirectBodyOnlyForGet) {
  struct Case {
    const char* method;
    const char* requestPath;
    const char* url;
    int status;
    const char* location;
    const char* body;
  } cases[] = {
      {"GET", "/", "/wap/", 302, "/wap/", "<a href=\"/wap/\">Found</a>.\n\n"},
      {"GET", "/a/b", "c?x=1&y=2", 301, "/a/c?x=1&y=2",
       "<a href=\"/a/c?x=1&amp;y=2\">Moved Permanently</a>.\n\n"},
      {"GET", "/a/b/", "../up/", 302, "/a/up/", "<a href=\"/a/up/\">Found</a>.\n\n"},
      {"GET", "/", "http://example.test/x", 302, "http://example.test/x",
       "<a href=\"http://example.test/x\">Found</a>.\n\n"},
      {"HEAD", "/", "/wap", 302, "/wap", ""},
      {"POST", "/", "/wap", 302, "/wap", ""},
  };
  for (const auto& c : cases) {
    testing::RecordingWriter w;
    auto r = testing::MakeRequest(c.method, c.requestPath);
    Redirect(w, r, c.url, c.status);
    EXPECT_EQ(w.Status(), c.status) << c.url;
    EXPECT_EQ(w.sent().Get("Location"), c.location) << c.url;
    EXPECT_EQ(w.body, c.body) << c.url;
    bool html = std::string(c.method) != "POST";
    EXPECT_EQ(w.sent().Get("Content-Type"), html ? "text/html; charset=utf-8" : "") << c.method;
  }
}

// Parsing accepts the three standard forms, including the two-digit-year one. A bad month, missing
// seconds or a zone other than GMT gives nullopt.
TEST(Dates, FormatAndParseAllThreeForms) {
  EXPECT_EQ(FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate(1797350469), "Tue, 15 Dec 2026 16:01:09 GMT");
  EXPECT_EQ(ParseHTTPDate("Tue, 15 Dec 2026 16:01:09 GMT"), 1797350469);
  EXPECT_EQ(ParseHTTPDate("Tuesday, 15-Dec-26 16:01:09 GMT"), 1797350469);
  EXPECT_EQ(ParseHTTPDate("Tue Dec 15 16:01:09 2026"), 1797350469);
  for (const char* bad : {"", "yesterday", "Tue, 15 Foo 2026 16:01:09 GMT",
                          "Tue, 15 Dec 2026 16:01 GMT", "Tue, 15 Dec 2026 16:01:09 CET"}) {
    EXPECT_EQ(ParseHTTPDate(bad), std::nullopt) << bad;
  }
}

// Leading whitespace is skipped before matching tags, and "<htmlx" is no tag. JSON counts as plain
// text, a NUL byte marks data as binary, and empty input is plain text.
TEST(Sniffing, CommonSignatures) {
  struct Case {
    std::string data;
    const char* want;
  } cases[] = {
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<htmlx", "text/plain; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"{\"a\":1}", "text/plain; charset=utf-8"},
      {"hello\nworld", "text/plain; charset=utf-8"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"GIF89a...", "image/gif"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"%PDF-1.4", "application/pdf"},
      {"wOF2....", "font/woff2"},
      {std::string("\0asm\1\0\0\0", 8), "application/wasm"},
      {std::string("ab\0cd", 5), "application/octet-stream"},
      {"", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
}

// Codes without a known text, such as 299, give an empty string.
TEST(StatusTexts, KnownAndUnknown) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(StatusText(416), "Requested Range Not Satisfiable");
  EXPECT_EQ(StatusText(299), "");
}

}  // namespace
}  // namespace morvik::net
