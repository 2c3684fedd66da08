/*
 * Runs FileServer against a small tree that SetUp builds either on disk through DirSource or in
 * memory through MemorySource, with the same bytes and modification time, so every parameterized
 * test must pass for both. Each request goes through a fresh FileServer via get, which returns a
 * RecordingWriter holding status, sent headers and body. The tests cover content types, entry
 * pages and redirects, 404s, conditional, range and HEAD requests, and Lookup with ServeFile. Two
 * DirSource-only tests cover escaping the root and special files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "net/file_server.h"
#include "support/recording_writer.h"
#include "support/test_support.h"

namespace morvik::net {
namespace {

constexpr int64_t kModTime = 1797350469;  // Tue, 15 Dec 2026 16:01:09 GMT
const std::string kApp = "console.log('0123456789');";

// The same small tree on disk and in memory; every test runs against both.
class FileServerTest : public ::testing::TestWithParam<bool> {
 protected:
  // The disk branch sets each file's times with utime so DirSource reports the same Last-Modified
  // as the memory entries.
  void SetUp() override {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"index.html", "<!doctype html><p>entry</p>"},
        {"assets/app.js", kApp},
        {"assets/style.css", "body{}"},
        {"docs/index.html", "<html>docs</html>"},
        {"data.bin", std::string("\x00\x01\x02", 3)},
        {"empty/.keep", ""},
    };
    if (GetParam()) {
      for (const auto& [name, bytes] : files) {
        std::string path = dir.Write(name, bytes);
        struct utimbuf times {kModTime, kModTime};
        ::utime(path.c_str(), &times);
      }
      source = std::make_shared<DirSource>(dir.path());
    } else {
      auto mem = std::make_shared<MemorySource>();
      for (const auto& [name, bytes] : files) mem->Add(name, bytes, kModTime);
      source = mem;
    }
  }

  // A new FileServer per call keeps requests independent; headers are added before the server is
  // invoked as a handler.
  testing::RecordingWriter get(const std::string& target,
                               std::vector<std::pair<std::string, std::string>> headers = {},
                               const std::string& method = "GET") {
    FileServer fs(source);
    testing::RecordingWriter w;
    auto r = testing::MakeRequest(method, target);
    for (auto& [k, v] : headers) r.header.Add(k, v);
    fs(w, r);
    return w;
  }

  testing::TempDir dir;
  std::shared_ptr<FileSource> source;
};

// Types for js and css follow the extension, while data.bin is judged by its contents, and its NUL
// bytes make it binary.
TEST_P(FileServerTest, ServesFilesWithTypesAndDates) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/assets/app.js", "text/javascript; charset=utf-8"},
      {"/assets/style.css", "text/css; charset=utf-8"},
      {"/data.bin", "application/octet-stream"},  // sniffed
  };
  for (const auto& c : cases) {
    auto w = get(c.path);
    EXPECT_EQ(w.Status(), 200) << c.path;
    EXPECT_EQ(w.sent().Get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(w.sent().Get("Last-Modified"), "Tue, 15 Dec 2026 16:01:09 GMT") << c.path;
    EXPECT_EQ(w.sent().Get("Accept-Ranges"), "bytes") << c.path;
  }
  // "/" serves index.html directly rather than redirecting; its 27-byte body gives the
  // Content-Length.
  auto root = get("/");
  EXPECT_EQ(root.Status(), 200);
  EXPECT_EQ(root.body, "<!doctype html><p>entry</p>");
  EXPECT_EQ(root.sent().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(root.sent().Get("Content-Length"), "27");
}

// Locations are relative. A named index.html goes to its directory ("./") with the query kept, a
// directory without a slash gains one, and a file given with a trailing slash points back to the
// file.
TEST_P(FileServerTest, Redirects) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/index.html", "./"},
      {"/docs/index.html?x=1", "./?x=1"},
      {"/docs", "docs/"},
      {"/docs?y=2", "docs/?y=2"},
      {"/assets/app.js/", "../app.js"},
  };
  for (const auto& c : cases) {
    auto w = get(c.target);
    EXPECT_EQ(w.Status(), 301) << c.target;
    EXPECT_EQ(w.sent().Get("Location"), c.location) << c.target;
  }
  auto docs = get("/docs/");
  EXPECT_EQ(docs.Status(), 200);
  EXPECT_EQ(docs.body, "<html>docs</html>");
}

// Directories without index.html get no listing, and a path below a regular file is simply
// missing.
TEST_P(FileServerTest, MissingFilesAndBareDirectoriesAre404) {
  for (const char* target : {"/nope.js", "/assets/", "/assets", "/empty/", "/assets/app.js/x"}) {
    auto w = get(target);
    EXPECT_EQ(w.Status(), 404) << target;
    EXPECT_EQ(w.body, "404 page not found\n") << target;
  }
}

// A date equal to or later than the file time gives 304, an earlier one gives the file, and an
// unparsable one is ignored. The 304 reply carries no body, type or length.
TEST_P(FileServerTest, ConditionalRequests) {
  EXPECT_EQ(get("/assets/app.js", {{"If-Modified-Since", "Tue, 15 Dec 2026 16:01:09 GMT"}}).Status(), 304);
  EXPECT_EQ(get("/assets/app.js", {{"If-Modified-Since", "Wed, 16 Dec 2026 00:00:00 GMT"}}).Status(), 304);
  auto stale = get("/assets/app.js", {{"If-Modified-Since", "Mon, 14 Dec 2026 00:00:00 GMT"}});
  EXPECT_EQ(stale.Status(), 200);
  EXPECT_EQ(stale.body, kApp);
  auto bad = get("/assets/app.js", {{"If-Modified-Since", "garbage"}});
  EXPECT_EQ(bad.Status(), 200);
  auto notModified = get("/assets/app.js", {{"If-Modified-Since", "Tue, 15 Dec 2026 16:01:09 GMT"}});
  EXPECT_FALSE(notModified.sent().Has("Content-Type"));
  EXPECT_FALSE(notModified.sent().Has("Content-Length"));
  EXPECT_EQ(notModified.body, "");
}

TEST_P(FileServerTest, Ranges) {
  // kApp is 26 bytes.
  struct Case {
    const char* range;
    int status;
    const char* contentRange;
    std::string body;
  } cases[] = {
      {"bytes=0-6", 206, "bytes 0-6/26", kApp.substr(0, 7)},
      {"bytes=20-", 206, "bytes 20-25/26", kApp.substr(20)},
      {"bytes=-4", 206, "bytes 22-25/26", kApp.substr(22)},
      {"bytes=10-1000", 206, "bytes 10-25/26", kApp.substr(10)},
      {"bytes=0-1,4-5", 200, "", kApp},  // several ranges: the whole file
      {"bytes=30-40", 416, "bytes */26", "invalid range: failed to overlap\n"},
      {"bytes=5-2", 416, "", "invalid range\n"},
      {"items=0-1", 416, "", "invalid range\n"},
  };
  for (const auto& c : cases) {
    auto w = get("/assets/app.js", {{"Range", c.range}});
    EXPECT_EQ(w.Status(), c.status) << c.range;
    EXPECT_EQ(w.sent().Get("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(w.body, c.body) << c.range;
  }
  // If-Range with an older date: the whole file.
  auto w = get("/assets/app.js", {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 14 Dec 2026 00:00:00 GMT"}});
  EXPECT_EQ(w.Status(), 200);
  auto match = get("/assets/app.js", {{"Range", "bytes=0-1"}, {"If-Range", "Tue, 15 Dec 2026 16:01:09 GMT"}});
  EXPECT_EQ(match.Status(), 206);
}

TEST_P(FileServerTest, HeadCarriesLengthWithoutBody) {
  auto w = get("/assets/app.js", {}, "HEAD");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.sent().Get("Content-Length"), std::to_string(kApp.size()));
  EXPECT_EQ(w.body, "");
}

// Lookup maps a URL path to a served file name, taking a directory to its index.html. It fails for
// a directory without one, for unknown paths and for paths climbing above the root. ServeFile then
// serves a named file whatever the request path was.
TEST_P(FileServerTest, LookupFindsFilesAndEntryPages) {
  FileServer fs(source);
  std::string name;
  ASSERT_TRUE(fs.Lookup("/assets/app.js", &name));
  EXPECT_EQ(name, "/assets/app.js");
  ASSERT_TRUE(fs.Lookup("/docs", &name));
  EXPECT_EQ(name, "/docs/index.html");
  ASSERT_TRUE(fs.Lookup("/", &name));
  EXPECT_EQ(name, "/index.html");
  EXPECT_FALSE(fs.Lookup("/assets"));
  EXPECT_FALSE(fs.Lookup("/client/route"));
  EXPECT_FALSE(fs.Lookup("/../../etc/passwd"));

  testing::RecordingWriter w;
  auto r = testing::MakeRequest("GET", "/client/route");
  fs.ServeFile(w, r, "/index.html");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body, "<!doctype html><p>entry</p>");
}

INSTANTIATE_TEST_SUITE_P(Sources, FileServerTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Disk" : "Memory"; });

TEST(DirSource, StaysInsideItsRoot) {
  testing::TempDir outer;
  outer.Write("secret.txt", "secret");
  outer.Write("site/index.html", "site");
  FileServer fs(std::make_shared<DirSource>(outer.Join("site")));
  // Plain, percent-encoded and nested ".." forms are tried; the check is only that the outside
  // file's contents never come back.
  for (const char* target : {"/../secret.txt", "/%2e%2e/secret.txt", "/a/../../secret.txt"}) {
    testing::RecordingWriter w;
    auto r = testing::MakeRequest("GET", target);
    fs(w, r);
    EXPECT_NE(w.body, "secret") << target;
  }
}

// A FIFO exists on disk but is not a regular file, so it must yield 404 rather than be opened.
TEST(DirSource, SpecialFilesAreNotServed) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.Join("pipe").c_str(), 0644), 0);
  FileServer fs(std::make_shared<DirSource>(dir.path()));
  testing::RecordingWriter w;
  auto r = testing::MakeRequest("GET", "/pipe");
  fs(w, r);
  EXPECT_EQ(w.Status(), 404);
}

}  // namespace
}  // namespace morvik::net
