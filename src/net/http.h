// The shapes every HTTP piece shares, modelled on Go's net/http: a Request, a
// ResponseWriter, a Handler (one callable) and middleware as Handler -> Handler.
// Beast types never appear here. A Request and its ResponseWriter belong to one handler
// call on one worker thread; nothing here is shared between requests.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvik::net {

// Header fields with case-insensitive names; order of insertion kept.
class Header {
 public:
  // First value of the field, "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  void Set(std::string_view name, std::string value);  // replaces every earlier value
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;     // "GET", ...
  std::string target;     // request-target as received ("/api/bots?x=1")
  std::string path;       // target's path, percent-decoded once
  std::string rawPath;    // target's path as received (still escaped)
  std::string rawQuery;   // after '?', without it
  std::string host;       // Host header
  Header header;
  std::string body;
  std::string remoteAddr;  // "ip:port", IPv6 as "[::1]:51000"
  bool tls = false;        // connection itself is TLS (never, today)

  // Per-request values set by middleware (e.g. the login session); keyed by name.
  std::map<std::string, std::any> context;

  // First value of a query parameter, "" when absent.
  std::string Query(std::string_view name) const;
  // First cookie of that name.
  std::optional<std::string> Cookie(std::string_view name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after the status is written have no effect.
  virtual Header& header() = 0;
  // Sends the status line and headers (only the first call counts).
  virtual void WriteHeader(int status) = 0;
  // Appends to the body; writes status 200 first when no status was written.
  virtual void Write(std::string_view data) = 0;
  // Status written so far (0 = none yet).
  virtual int Status() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Plain-text error: text/plain; charset=utf-8, nosniff, status, message + "\n".
void HTTPError(ResponseWriter& w, std::string_view message, int status);
// "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// Location header; for GET/HEAD a small HTML body `<a href="url">Found</a>.\n\n` style.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status);

// Serves requests whose path (decoded and raw) starts with prefix by handing them to h
// with the prefix removed from both; other requests get NotFound.
Handler StripPrefix(std::string prefix, Handler h);

// Max-Age value that asks the browser to delete the cookie at once ("Max-Age=0").
inline constexpr int kCookieDeleteNow = -1;

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  int64_t expiresUnix = 0;  // 0 = no Expires attribute
  int maxAge = 0;           // >0: Max-Age=n; <0: Max-Age=0 (delete now); 0: none
  bool httpOnly = false;
  bool secure = false;
  std::string sameSite;     // "", "Strict", "Lax", "None"
};
void SetCookie(ResponseWriter& w, const Cookie& c);
std::string CookieHeaderValue(const Cookie& c);

// %XY escaping/unescaping of one path segment ('+' stays '+'); bad escapes fail.
std::optional<std::string> PathUnescape(std::string_view s);
std::string PathEscape(std::string_view s);
std::optional<std::string> QueryUnescape(std::string_view s);  // '+' -> ' '
std::string QueryEscape(std::string_view s);                   // ' ' -> '+'
// Escapes a whole path for a URL or a Location header: '/' and sub-delimiters stay.
std::string URLPathEscape(std::string_view path);

// "OK", "Not Found", ... ("" for an unknown code).
std::string_view StatusText(int status);
// "Tue, 15 Dec 2026 16:01:09 GMT" for a Unix time in seconds.
std::string FormatHTTPDate(int64_t unixSeconds);
// Reads the three date forms HTTP allows (IMF-fixdate, RFC 850, asctime).
std::optional<int64_t> ParseHTTPDate(std::string_view text);
// Content type guessed from the first bytes, as browsers do ("text/plain; charset=utf-8",
// "text/html; charset=utf-8", "image/png", ..., else "application/octet-stream").
std::string DetectContentType(std::string_view data);

}  // namespace morvik::net
