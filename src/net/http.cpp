// Request helpers (query, cookies), plain-text errors, redirects, cookie text, escaping and
// HTTP dates. Pure functions; safe from any thread.
#include "net/http.h"

#include <fmt/format.h>
#include <strings.h>

#include <cstring>
#include <ctime>

#include "sys/path.h"

namespace morvik::net {
namespace {

// Value of one hex digit in either case, or -1 so callers can reject a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XY escapes into raw bytes, NUL included, and a '%' not followed by two hex digits fails
// the whole string. With plusIsSpace, "a%2Fb+c" becomes "a/b c"; without it, "a/b+c".
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

enum class EscapeMode { kPathSegment, kPath, kQueryComponent };

// Letters, digits and -_.~ never need escaping. The reserved punctuation depends on mode: a whole
// path keeps all of it but '?', a segment also escapes '/', ';' and ',', and a query component
// escapes all of it. Every other byte, including space and bytes from 0x80 up, is escaped.
bool shouldEscape(unsigned char c, EscapeMode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (mode) {
        case EscapeMode::kPath: return c == '?';
        case EscapeMode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case EscapeMode::kQueryComponent: return true;
      }
      return true;
    default:
      return true;
  }
}

// Writes each escaped byte as '%' and two uppercase hex digits. "a b/c" gives "a%20b%2Fc" as a
// segment, "a%20b/c" as a path and "a+b%2Fc" as a query component.
std::string escape(std::string_view s, EscapeMode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && mode == EscapeMode::kQueryComponent) {
      out.push_back('+');
    } else if (shouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Token bytes exclude controls, space, DEL, non-ASCII bytes and the separator set. The range test
// runs first, so a NUL never reaches strchr, where it would match the terminator.
bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool validCookieName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Printable ASCII except the double quote, ';' and backslash; space and comma pass here and are
// handled by quoting.
bool validCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// Drops disallowed bytes instead of failing. So a b;c loses the ';' and, because it holds a space,
// is sent as "a bc" with the quotes.
std::string sanitizeCookieValue(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (validCookieValueByte(c)) out.push_back(static_cast<char>(c));
  }
  if (out.empty()) return out;
  // A value with a space or comma is quoted so that every browser reads it whole.
  if (out.front() == ' ' || out.back() == ' ' || out.find_first_of(" ,") != std::string::npos) {
    return "\"" + out + "\"";
  }
  return out;
}

// Keeps printable ASCII except ';', so a path can never start another cookie attribute.
std::string sanitizeCookiePath(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (c >= 0x20 && c < 0x7f && c != ';') out.push_back(static_cast<char>(c));
  }
  return out;
}

// Removes one pair of surrounding quotes, then rejects the value if any byte is not allowed. A
// lone '"' is kept and so fails.
std::optional<std::string> parseCookieValue(std::string_view raw) {
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (unsigned char c : raw) {
    if (!validCookieValueByte(c)) return std::nullopt;
  }
  return std::string(raw);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// True when u starts with a URL scheme ("http:", "mailto:") or an authority ("//host").
bool hasSchemeOrHost(std::string_view u) {
  if (u.starts_with("//")) return true;
  // A scheme is a letter followed by letters, digits, '+', '-' or '.' and then ':'. The first
  // other byte decides, so "mailto:x" counts while "/a:b" and "1a:b" do not.
  for (size_t i = 0; i < u.size(); ++i) {
    char c = u[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' && i > 0;
  }
  return false;
}

// Indexed by tm_wday and tm_mon, which count from 0 with Sunday and January first.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Exact, case-sensitive match of a three-letter name, or -1 for anything else, which toUnix then
// rejects.
int monthIndex(std::string_view m) {
  for (int i = 0; i < 12; ++i) {
    if (m == kMonths[i]) return i;
  }
  return -1;
}

// Unsigned decimal only; capping it at nine digits keeps the value below the int limit, so no
// overflow check is needed.
bool parseInt(std::string_view s, int& out) {
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// "15:04:05"
bool parseClock(std::string_view s, int& h, int& m, int& sec) {
  // Allows a seconds value of 60 for a leap second.
  return s.size() == 8 && s[2] == ':' && s[5] == ':' && parseInt(s.substr(0, 2), h) &&
         parseInt(s.substr(3, 2), m) && parseInt(s.substr(6, 2), sec) && h < 24 && m < 60 &&
         sec < 61;
}

// Splits on spaces with runs collapsed, so asctime's padded day in "Jan  2" yields the same fields
// as "Jan 12". Tabs are not separators.
std::vector<std::string_view> fieldsOf(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Only the day range and an unknown month (-1) are rejected here. Hours, years and impossible
// dates such as 31 February go to timegm as they are.
std::optional<int64_t> toUnix(int year, int month, int day, int h, int m, int s) {
  if (day < 1 || day > 31 || month < 0) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  return static_cast<int64_t>(::timegm(&tm));
}

}  // namespace

// Scans pairs split on '&', skipping empty ones and any that hold ';'. Keys are compared after
// decoding, so %61=1 matches a. A pair without '=' has the value "", and one whose value fails to
// decode is passed over for a later pair. With rawQuery a=1&b=x+y, Query("b") is "x y".
std::string Request::Query(std::string_view name) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key || *key != name) continue;
    auto value = QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (value) return *value;
  }
  return "";
}

// Looks through every Cookie field, splitting each on ';' and trimming spaces and tabs. Names
// match exactly, case included, and a part without '=' has the value "". A malformed value is
// skipped, so a later cookie of the same name can still be returned.
std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& [k, line] : header.Fields()) {
    if (k.size() != 6 || ::strncasecmp(k.c_str(), "Cookie", 6) != 0) continue;
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = trimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view n = part.substr(0, eq);
      if (n != name || !validCookieName(n)) continue;
      auto v = parseCookieValue(eq == std::string_view::npos ? "" : part.substr(eq + 1));
      if (v) return v;
    }
  }
  return std::nullopt;
}

// Drops any Content-Length set for the original body, since the message replaces it. Sets nosniff
// so the browser keeps the text as plain text. These header changes only count when made before
// any status is written.
void HTTPError(ResponseWriter& w, std::string_view message, int status) {
  Header& h = w.header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { HTTPError(w, "404 page not found", 404); }

// A target with a scheme or host is sent unchanged. Otherwise, with r.path /a/b/c, "x?y=1" becomes
// /a/b/x?y=1. The query ?y=1 is then split off before sys::CleanPath runs and added back after, so
// cleaning never touches it.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status) {
  std::string target(url);
  if (!hasSchemeOrHost(target)) {
    // A relative target is resolved against the request's directory, then cleaned with
    // its trailing slash kept.
    if (target.empty() || target.front() != '/') {
      std::string dir = r.path;
      size_t slash = dir.rfind('/');
      dir = slash == std::string::npos ? "/" : dir.substr(0, slash + 1);
      target = dir + target;
    }
    std::string query;
    if (size_t q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    bool trailing = !target.empty() && target.back() == '/';
    target = sys::CleanPath(target);
    // Cleaning may drop the trailing slash, and a directory target needs it kept.
    if (trailing && target.back() != '/') target.push_back('/');
    target += query;
  }
  Header& h = w.header();
  // If the handler already set a Content-Type, it supplies its own body, so neither the default
  // type nor the link body is added. HEAD gets the type but never a body.
  bool hadContentType = h.Has("Content-Type");
  h.Set("Location", target);
  if (!hadContentType && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (!hadContentType && r.method == "GET") {
    w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", htmlEscape(target), StatusText(status)));
  }
}

// An empty prefix passes every request through. Otherwise both path and rawPath must start with
// the prefix: with /static, a request for /static/app.js reaches h as /app.js.
Handler StripPrefix(std::string prefix, Handler h) {
  return [prefix = std::move(prefix), h = std::move(h)](ResponseWriter& w, Request& r) {
    if (prefix.empty()) {
      h(w, r);
      return;
    }
    if (!r.path.starts_with(prefix) || !r.rawPath.starts_with(prefix)) {
      NotFound(w, r);
      return;
    }
    // The handler sees the shortened paths; the request gets its own back afterwards.
    std::string path = std::move(r.path), rawPath = std::move(r.rawPath);
    r.path = path.substr(prefix.size());
    r.rawPath = rawPath.substr(prefix.size());
    h(w, r);
    r.path = std::move(path);
    r.rawPath = std::move(rawPath);
  };
}

// Returns "" for an invalid name, which makes SetCookie add nothing; the other fields are
// sanitized, not refused. Name sid, value abc, path /, maxAge 3600 and httpOnly give sid=abc;
// Path=/; Max-Age=3600; HttpOnly.
std::string CookieHeaderValue(const Cookie& c) {
  if (!validCookieName(c.name)) return "";
  std::string out = c.name + "=" + sanitizeCookieValue(c.value);
  if (!c.path.empty()) out += "; Path=" + sanitizeCookiePath(c.path);
  if (c.expiresUnix != 0) out += "; Expires=" + FormatHTTPDate(c.expiresUnix);
  if (c.maxAge > 0) {
    out += fmt::format("; Max-Age={}", c.maxAge);
  } else if (c.maxAge < 0) {
    out += "; Max-Age=0";
  }
  if (c.httpOnly) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  // Any other SameSite spelling, lower case included, is left out.
  if (c.sameSite == "Strict" || c.sameSite == "Lax" || c.sameSite == "None") {
    out += "; SameSite=" + c.sameSite;
  }
  return out;
}

void SetCookie(ResponseWriter& w, const Cookie& c) {
  std::string v = CookieHeaderValue(c);
  if (!v.empty()) w.header().Add("Set-Cookie", std::move(v));
}

std::optional<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }
std::string PathEscape(std::string_view s) { return escape(s, EscapeMode::kPathSegment); }
std::string QueryEscape(std::string_view s) { return escape(s, EscapeMode::kQueryComponent); }
std::string URLPathEscape(std::string_view path) { return escape(path, EscapeMode::kPath); }

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// gmtime_r yields UTC fields, so the text always ends in GMT; 0 gives Thu, 01 Jan 1970 00:00:00
// GMT.
std::string FormatHTTPDate(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Picks the form by field count and a trailing GMT. The weekday is only checked to be a real name,
// never against the date, and text that fits no form gives nullopt.
std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  auto f = fieldsOf(text);
  int day = 0, year = 0, h = 0, m = 0, s = 0;
  // IMF-fixdate: "Mon, 02 Jan 2006 15:04:05 GMT"
  if (f.size() == 6 && f[0].size() == 4 && f[0].back() == ',' && f[5] == "GMT") {
    bool dayOk = false;
    for (const char* d : kDays) dayOk = dayOk || f[0].substr(0, 3) == d;
    // The day must be two digits and the year four.
    if (!dayOk || f[1].size() != 2 || !parseInt(f[1], day) || f[3].size() != 4 ||
        !parseInt(f[3], year) || !parseClock(f[4], h, m, s)) {
      return std::nullopt;
    }
    return toUnix(year, monthIndex(f[2]), day, h, m, s);
  }
  // RFC 850: "Monday, 02-Jan-06 15:04:05 GMT"
  if (f.size() == 4 && f[0].back() == ',' && f[3] == "GMT") {
    bool dayOk = false;
    for (const char* d : kLongDays) dayOk = dayOk || f[0].substr(0, f[0].size() - 1) == d;
    std::string_view date = f[1];
    if (!dayOk || date.size() != 9 || date[2] != '-' || date[6] != '-' ||
        !parseInt(date.substr(0, 2), day) || !parseInt(date.substr(7, 2), year) ||
        !parseClock(f[2], h, m, s)) {
      return std::nullopt;
    }
    // Two-digit years below 69 fall in the 2000s: 06 gives 2006 and 94 gives 1994.
    year += year < 69 ? 2000 : 1900;
    return toUnix(year, monthIndex(date.substr(3, 3)), day, h, m, s);
  }
  // asctime: "Mon Jan  2 15:04:05 2006"
  if (f.size() == 5) {
    bool dayOk = false;
    for (const char* d : kDays) dayOk = dayOk || f[0] == d;
    // The day may be one or two digits, since asctime pads a single digit with a space.
    if (!dayOk || !parseInt(f[2], day) || f[2].size() > 2 || !parseClock(f[3], h, m, s) ||
        f[4].size() != 4 || !parseInt(f[4], year)) {
      return std::nullopt;
    }
    return toUnix(year, monthIndex(f[1]), day, h, m, s);
  }
  return std::nullopt;
}

}  // namespace morvik::net
