// FileServer: serves a tree of files the way browsers expect of static files: content type
// by extension (else sniffed), Last-Modified and If-Modified-Since (304), byte ranges (206,
// 416), "/index.html" redirected to "./", a directory without its trailing slash redirected
// to it. Never lists a directory: one without index.html counts as missing (404), so the
// caller can fall back to an entry page. The tree is a FileSource: a directory on disk or
// files held in memory (such as those built into the executable). A FileServer is a cheap
// handle (copies share the source); serving is safe from many threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"
#include "sys/error.h"

namespace morvik::net {

struct FileStat {
  bool isDir = false;
  int64_t size = 0;
  int64_t modTime = 0;  // Unix seconds; 0 = unknown (no Last-Modified)
};

// A file's bytes; `bytes` stays valid as long as this value (or a copy) lives.
struct FileContent {
  std::shared_ptr<const std::string> owned;  // empty when bytes point at static data
  std::string_view bytes;
};

// Named error: no such file (or a path through a non-directory).
extern const sys::Error kErrFileNotFound;
// Named error: the file exists but may not be read.
extern const sys::Error kErrFilePermission;

// Names are slash-separated, cleaned and rooted: "/", "/index.html", "/assets/app.js".
class FileSource {
 public:
  virtual ~FileSource() = default;
  // kErrFileNotFound when missing. Only regular files and directories exist here.
  virtual sys::Result<FileStat> Stat(const std::string& name) const = 0;
  virtual sys::Result<FileContent> Read(const std::string& name) const = 0;
};

// Files under a directory on disk, read at each request (a replaced file is seen at once).
class DirSource : public FileSource {
 public:
  explicit DirSource(std::string root) : root_(std::move(root)) {}
  sys::Result<FileStat> Stat(const std::string& name) const override;
  sys::Result<FileContent> Read(const std::string& name) const override;
  const std::string& root() const { return root_; }

 private:
  std::string resolve(const std::string& name) const;
  std::string root_;
};

// Files held in memory; directories exist implicitly above every file. Fill before serving.
class MemorySource : public FileSource {
 public:
  // path: "index.html" or "/assets/x.js". AddStatic keeps only a view (for static data).
  void Add(std::string_view path, std::string bytes, int64_t modTime = 0);
  void AddStatic(std::string_view path, std::string_view bytes, int64_t modTime = 0);
  sys::Result<FileStat> Stat(const std::string& name) const override;
  sys::Result<FileContent> Read(const std::string& name) const override;

 private:
  struct Entry {
    FileContent content;
    int64_t modTime = 0;
  };
  std::map<std::string, Entry> files_;
  std::map<std::string, bool> dirs_;
};

// The files built into the executable below root ("desktop" -> "desktop/..."), no mod time.
std::shared_ptr<MemorySource> EmbeddedSource(std::string_view root);

// "text/html; charset=utf-8" for ".html" etc.; "" for an extension not in the table.
std::string ContentTypeByExtension(std::string_view name);

// Serves content as the reply to r: conditional requests from modTime, ranges, content type
// from name's extension (else sniffed) unless the handler already set one.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, int64_t modTime,
                  std::string_view content);

class FileServer {
 public:
  explicit FileServer(std::shared_ptr<const FileSource> source);

  // Serves r.path from the source.
  void operator()(ResponseWriter& w, Request& r) const;

  // Serves the named file (a directory means its index.html), without the directory
  // redirects; 404 when there is nothing to serve. "/index.html" in r.path still redirects.
  void ServeFile(ResponseWriter& w, Request& r, const std::string& name) const;

  // What a GET of urlPath would find: the file, or a directory's index.html. nullopt when
  // missing or a directory without index.html. The found file's name comes back in *name.
  std::optional<FileStat> Lookup(std::string_view urlPath, std::string* name = nullptr) const;

  const FileSource& source() const { return *source_; }

 private:
  void serve(ResponseWriter& w, Request& r, const std::string& name, bool redirect) const;
  std::shared_ptr<const FileSource> source_;
};

}  // namespace morvik::net
