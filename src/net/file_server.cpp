/*
 * Serves files over HTTP from a FileSource. DirSource reads a directory on disk, and MemorySource
 * holds bytes added at run time or taken from the embedded bundle. FileServer maps a request path
 * to a file name, answers a directory with its index.html (redirecting to add a trailing slash)
 * and passes the bytes to ServeContent. ServeContent sets Last-Modified, Content-Type and
 * Content-Length, applies conditional headers and answers a single byte range with 206. Source
 * errors carry the kErrFileNotFound or kErrFilePermission identity; serveError maps these to 404
 * or 403 and anything else to 500.
 */
#include "net/file_server.h"

#include <fmt/format.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "sys/embedded.h"
#include "sys/fs.h"
#include "sys/path.h"

namespace morvik::net {

// Identities compared with sys::Is. The sources attach messages that name the file while keeping
// these identities.
const sys::Error kErrFileNotFound = sys::Error::New("file does not exist");
const sys::Error kErrFilePermission = sys::Error::New("permission denied");

namespace {

constexpr std::string_view kIndexPage = "/index.html";

// Gives every name a leading slash before cleaning, so "css/site.css" is looked up as
// "/css/site.css" and the empty name as "/".
std::string rooted(std::string_view name) {
  std::string p = name.empty() || name.front() != '/' ? "/" + std::string(name) : std::string(name);
  return sys::CleanPath(p);
}

// ENOTDIR also counts as not found; it arises when a path component is a file, as in
// /index.html/x.
sys::Error errnoError(const std::string& name, int err) {
  if (err == ENOENT || err == ENOTDIR) return sys::Error::WithMessage("open " + name + ": no such file", kErrFileNotFound);
  if (err == EACCES || err == EPERM) return sys::Error::WithMessage("open " + name + ": permission denied", kErrFilePermission);
  return sys::ErrnoError("open", name, err);
}

// Carries the query string onto the redirect, so a query of x=1 gives Location ./?x=1.
void localRedirect(ResponseWriter& w, Request& r, std::string location) {
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  w.header().Set("Location", location);
  w.WriteHeader(301);
}

// The reply texts are fixed, so neither the file name nor the system message reaches the client.
void serveError(ResponseWriter& w, const sys::Error& err) {
  if (sys::Is(err, kErrFileNotFound)) {
    HTTPError(w, "404 page not found", 404);
  } else if (sys::Is(err, kErrFilePermission)) {
    HTTPError(w, "403 Forbidden", 403);
  } else {
    HTTPError(w, "500 Internal Server Error", 500);
  }
}

// Offset and byte count, already clipped to fit within the file.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

// Allowing at most 18 digits keeps v*10 from overflowing int64. Signs, spaces and empty text are
// rejected.
bool parseNonNegative(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

enum class RangeError { kNone, kInvalid, kNoOverlap };

// Parses a Range header against a file of size bytes, skipping empty items between commas. A range
// starting at or past the end is dropped, and it causes failure only when no other range survives.
// Worked cases with size 100: bytes=0-49 gives 0/50; bytes=-20 gives 80/20; bytes=90- gives 90/10;
// bytes=50-500 clips to 50/50; bytes=200- alone gives kNoOverlap; bytes=5-1 gives kInvalid.
RangeError parseRange(std::string_view s, int64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return RangeError::kInvalid;
  s.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = trim(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeError::kInvalid;
      std::string_view startText = trim(ra.substr(0, dash));
      std::string_view endText = trim(ra.substr(dash + 1));
      ByteRange r;
      if (startText.empty()) {
        // "-N": the last N bytes.
        int64_t n = 0;
        if (!parseNonNegative(endText, n)) return RangeError::kInvalid;
        // A suffix longer than the file means the whole file, so bytes=-500 on 100 bytes gives
        // 0/100.
        if (n > size) n = size;
        r.start = size - n;
        r.length = size - r.start;
      } else {
        int64_t start = 0;
        if (!parseNonNegative(startText, start)) return RangeError::kInvalid;
        if (start >= size) {
          noOverlap = true;
          if (comma == std::string_view::npos) break;
          s.remove_prefix(comma + 1);
          continue;
        }
        r.start = start;
        if (endText.empty()) {
          r.length = size - start;
        } else {
          int64_t end = 0;
          if (!parseNonNegative(endText, end) || start > end) return RangeError::kInvalid;
          if (end >= size) end = size - 1;
          r.length = end - start + 1;
        }
      }
      out.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (noOverlap && out.empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

// True when the reply was decided here (304 or 412).
bool checkPreconditions(ResponseWriter& w, Request& r, int64_t modTime, bool& useRange) {
  // Compares against an ETag that the caller set before ServeContent. With no ETag, If-None-Match
  // can only match through "*".
  bool getOrHead = r.method == "GET" || r.method == "HEAD";
  std::string etag = w.header().Get("ETag");
  auto etagMatches = [&](std::string_view list) {
    if (etag.empty()) return false;
    // The W/ weak prefix is ignored on both sides, so If-None-Match compares weakly.
    auto strip = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
    std::string_view want = strip(etag);
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view item = trim(list.substr(0, comma));
      if (item == "*" || strip(item) == want) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    return false;
  };
  // A 304 has no body, so the body headers are dropped. Last-Modified is dropped too when an ETag
  // is present.
  auto notModified = [&] {
    Header& h = w.header();
    h.Del("Content-Type");
    h.Del("Content-Length");
    h.Del("Content-Encoding");
    if (h.Has("ETag")) h.Del("Last-Modified");
    w.WriteHeader(304);
  };

  // When If-None-Match is present, If-Modified-Since is ignored. A match gives 304 for GET and
  // HEAD and 412 for any other method.
  std::string ifNoneMatch = r.header.Get("If-None-Match");
  if (!ifNoneMatch.empty()) {
    if (etagMatches(ifNoneMatch) || trim(ifNoneMatch) == "*") {
      if (getOrHead) {
        notModified();
      } else {
        w.WriteHeader(412);
      }
      return true;
    }
  } else if (getOrHead && modTime != 0) {
    // Times are whole seconds, so a file modified at or before the given date counts as unchanged.
    // A zero modTime means unknown and skips this check.
    if (auto since = ParseHTTPDate(r.header.Get("If-Modified-Since")); since && modTime <= *since) {
      notModified();
      return true;
    }
  }

  // Ranges apply only to GET and HEAD. An If-Range starting with a quote or W/ is an entity tag
  // and needs an exact strong match with the ETag. Any other If-Range is a date that must equal
  // modTime to the second. A failed If-Range means the whole file is sent, not an error.
  useRange = getOrHead && r.header.Has("Range");
  std::string ifRange = r.header.Get("If-Range");
  if (useRange && !ifRange.empty()) {
    if (ifRange.front() == '"' || ifRange.starts_with("W/")) {
      useRange = !etag.empty() && ifRange == etag && !ifRange.starts_with("W/");
    } else {
      auto when = ParseHTTPDate(ifRange);
      useRange = when && modTime != 0 && *when == modTime;
    }
  }
  return false;
}

}  // namespace

// Compares the extension without regard to case, so photo.PNG gives image/png. An unknown or
// missing extension gives "", which leaves ServeContent to sniff the bytes.
std::string ContentTypeByExtension(std::string_view name) {
  struct Entry {
    const char* ext;
    const char* type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
  };
  std::string ext = sys::ExtPath(name);
  for (const auto& e : kTypes) {
    if (::strcasecmp(ext.c_str(), e.ext) == 0) return e.type;
  }
  return "";
}

// ETag, Content-Type and Content-Encoding headers set by the caller beforehand are kept. A zero
// modTime sends no Last-Modified and turns off the date checks.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, int64_t modTime,
                  std::string_view content) {
  if (modTime != 0) w.header().Set("Last-Modified", FormatHTTPDate(modTime));
  bool useRange = false;
  if (checkPreconditions(w, r, modTime, useRange)) return;

  if (!w.header().Has("Content-Type")) {
    std::string type = ContentTypeByExtension(name);
    w.header().Set("Content-Type", type.empty() ? DetectContentType(content) : type);
  }

  int64_t size = static_cast<int64_t>(content.size());
  std::string_view send = content;
  int status = 200;
  if (useRange) {
    std::vector<ByteRange> ranges;
    switch (parseRange(r.header.Get("Range"), size, ranges)) {
      case RangeError::kInvalid:
        HTTPError(w, "invalid range", 416);
        return;
      case RangeError::kNoOverlap:
        w.header().Set("Content-Range", fmt::format("bytes */{}", size));
        HTTPError(w, "invalid range: failed to overlap", 416);
        return;
      case RangeError::kNone:
        break;
    }
    // One range is answered with 206; several (rare, and allowed to be ignored) get the
    // whole file, as does a set of ranges adding up to more than the file.
    if (ranges.size() == 1 && ranges[0].length <= size) {
      const ByteRange& br = ranges[0];
      send = content.substr(static_cast<size_t>(br.start), static_cast<size_t>(br.length));
      status = 206;
      // Example: bytes=10-19 on 100 bytes sends 10 bytes with Content-Range bytes 10-19/100.
      w.header().Set("Content-Range",
                     fmt::format("bytes {}-{}/{}", br.start, br.start + br.length - 1, size));
    }
  }
  w.header().Set("Accept-Ranges", "bytes");
  if (!w.header().Has("Content-Encoding")) {
    w.header().Set("Content-Length", std::to_string(send.size()));
  }
  w.WriteHeader(status);
  // HEAD gets the same headers, Content-Length included, but no body.
  if (r.method != "HEAD") w.Write(send);
}

// --- sources -----------------------------------------------------------------------------

std::string DirSource::resolve(const std::string& name) const {
  return sys::JoinPath({root_, rooted(name)});
}

sys::Result<FileStat> DirSource::Stat(const std::string& name) const {
  // A NUL would cut the path short at the system call, so such names are reported as not found.
  if (name.find('\0') != std::string::npos) return sys::Error::WithMessage("invalid name", kErrFileNotFound);
  std::string full = resolve(name);
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) return errnoError(name, errno);
  // Only files and directories: a FIFO or device would block or misbehave when read.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return sys::Error::WithMessage("open " + name + ": not a regular file", kErrFileNotFound);
  }
  FileStat fs;
  fs.isDir = S_ISDIR(st.st_mode);
  fs.size = st.st_size;
  // Only whole seconds of the modification time are kept, since HTTP dates carry no finer
  // resolution.
  fs.modTime = st.st_mtim.tv_sec;
  return fs;
}

sys::Result<FileContent> DirSource::Read(const std::string& name) const {
  auto st = Stat(name);
  if (!st.ok()) return st.error();
  if (st->isDir) return sys::Errorf("read {}: is a directory", name);
  auto data = sys::ReadFile(resolve(name));
  // A file removed between Stat and ReadFile still reports not found instead of a generic error.
  if (!data.ok()) {
    if (sys::Is(data.error(), sys::kErrNotExist)) {
      return sys::Error::WithMessage(data.error().Message(), kErrFileNotFound);
    }
    return data.error();
  }
  // The shared owner keeps the bytes alive for as long as the returned view points into them.
  auto owned = std::make_shared<const std::string>(std::move(*data));
  return FileContent{owned, *owned};
}

// Stores the file under its rooted name and marks every ancestor directory, so /a/b/c.js marks
// /a/b, /a and /, and Stat reports each as a directory. Adding the same path again replaces the
// entry.
void MemorySource::Add(std::string_view path, std::string bytes, int64_t modTime) {
  auto owned = std::make_shared<const std::string>(std::move(bytes));
  std::string name = rooted(path);
  files_[name] = Entry{FileContent{owned, *owned}, modTime};
  for (std::string dir = sys::DirPath(name);; dir = sys::DirPath(dir)) {
    dirs_[dir] = true;
    if (dir == "/") break;
  }
}

// Stores only a view with no owner, so the bytes must outlive this source.
void MemorySource::AddStatic(std::string_view path, std::string_view bytes, int64_t modTime) {
  std::string name = rooted(path);
  files_[name] = Entry{FileContent{nullptr, bytes}, modTime};
  for (std::string dir = sys::DirPath(name);; dir = sys::DirPath(dir)) {
    dirs_[dir] = true;
    if (dir == "/") break;
  }
}

sys::Result<FileStat> MemorySource::Stat(const std::string& name) const {
  std::string key = rooted(name);
  if (auto it = files_.find(key); it != files_.end()) {
    return FileStat{false, static_cast<int64_t>(it->second.content.bytes.size()), it->second.modTime};
  }
  // Directories report size 0 and no modification time.
  if (dirs_.count(key) != 0) return FileStat{true, 0, 0};
  return sys::Error::WithMessage("open " + name + ": file does not exist", kErrFileNotFound);
}

sys::Result<FileContent> MemorySource::Read(const std::string& name) const {
  std::string key = rooted(name);
  if (auto it = files_.find(key); it != files_.end()) return it->second.content;
  if (dirs_.count(key) != 0) return sys::Errorf("read {}: is a directory", name);
  return sys::Error::WithMessage("open " + name + ": file does not exist", kErrFileNotFound);
}

// Files are registered by their path relative to root, so root/app.js is served as /app.js. A
// listed file that cannot be read is skipped. A modification time of 0 turns off Last-Modified and
// the date checks.
std::shared_ptr<MemorySource> EmbeddedSource(std::string_view root) {
  auto src = std::make_shared<MemorySource>();
  std::string prefix = std::string(root) + "/";
  for (const auto& rel : sys::EmbeddedList(root)) {
    if (auto bytes = sys::EmbeddedRead(prefix + rel)) src->AddStatic(rel, *bytes, 0);
  }
  return src;
}

// --- server ------------------------------------------------------------------------------

FileServer::FileServer(std::shared_ptr<const FileSource> source) : source_(std::move(source)) {}

// Request paths are cleaned and may be redirected. ServeFile takes a name chosen by the caller and
// never redirects for slashes.
void FileServer::operator()(ResponseWriter& w, Request& r) const {
  std::string upath = r.path.empty() || r.path.front() != '/' ? "/" + r.path : r.path;
  serve(w, r, sys::CleanPath(upath), true);
}

void FileServer::ServeFile(ResponseWriter& w, Request& r, const std::string& name) const {
  serve(w, r, rooted(name), false);
}

// Resolves a URL path as serve does, directory index included, without writing a response. name
// receives the file actually chosen, so /docs gives /docs/index.html.
std::optional<FileStat> FileServer::Lookup(std::string_view urlPath, std::string* name) const {
  std::string n = rooted(urlPath);
  auto st = source_->Stat(n);
  if (!st.ok()) return std::nullopt;
  if (st->isDir) {
    n = (n == "/" ? "" : n) + std::string(kIndexPage);
    st = source_->Stat(n);
    if (!st.ok() || st->isDir) return std::nullopt;
  }
  if (name != nullptr) *name = n;
  return *st;
}

void FileServer::serve(ResponseWriter& w, Request& r, const std::string& name, bool redirect) const {
  // A request path ending in /index.html is redirected to its directory through ./, even when
  // reached via ServeFile.
  if (r.path.ends_with(kIndexPage)) {
    localRedirect(w, r, "./");
    return;
  }
  auto st = source_->Stat(name);
  if (!st.ok()) {
    serveError(w, st.error());
    return;
  }
  std::string file = name;
  if (st->isDir) {
    // The root's index is /index.html rather than //index.html.
    std::string index = (name == "/" ? "" : name) + std::string(kIndexPage);
    auto ist = source_->Stat(index);
    if (!ist.ok() || ist->isDir) {
      // No listings: a directory without its entry page is simply not there.
      HTTPError(w, "404 page not found", 404);
      return;
    }
    // A directory requested without a trailing slash gets a redirect to its base name plus a
    // slash, so /docs redirects to docs/, which resolves to /docs/.
    if (redirect && !r.path.ends_with('/')) {
      localRedirect(w, r, sys::BasePath(r.path) + "/");
      return;
    }
    file = index;
    st = ist;
  } else if (redirect && r.path.ends_with('/')) {
    localRedirect(w, r, "../" + sys::BasePath(r.path));
    return;
  }
  // A file can change between Stat and Read, so this step can still fail; the same error mapping
  // then applies.
  auto content = source_->Read(file);
  if (!content.ok()) {
    serveError(w, content.error());
    return;
  }
  ServeContent(w, r, file, st->modTime, content->bytes);
}

}  // namespace morvik::net
