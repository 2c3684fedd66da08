// The server, the path multiplexer and the file server over real loopback connections,
// driven by our Client and, where the wire itself matters, by a raw socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <future>
#include <thread>

#include "net/client.h"
#include "net/file_server.h"
#include "net/mux.h"
#include "net/server.h"

namespace morvik::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server on 127.0.0.1:<free port>, serving on its own thread until the test ends.
class TestServer {
 public:
  // Port 0 lets the kernel pick a free port. Listen has to succeed before Serve starts on its own
  // thread, since Port() and url() read the bound port.
  explicit TestServer(Handler h, ServerOptions o = {}) : server_(std::move(h), o) {
    auto st = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(st.ok()) << st.error().Message();
    serveResult_ = std::async(std::launch::async, [this] { return server_.Serve(); });
  }
  // Shutdown runs first because Serve keeps running until the server is closed, so waiting on the
  // future alone would block. The valid() check covers a test that already took the result through
  // serveResult, after which the future is empty.
  ~TestServer() {
    (void)server_.Shutdown(2s);
    if (serveResult_.valid()) serveResult_.wait();
  }
  Server& server() { return server_; }
  int port() { return server_.Port(); }
  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  // Serve's outcome, waiting at most `within`.
  std::optional<sys::Status> serveResult(std::chrono::milliseconds within) {
    // get() leaves the future invalid, so a value can come back only once; a Serve still running
    // after the wait yields nullopt.
    if (serveResult_.wait_for(within) != std::future_status::ready) return std::nullopt;
    return serveResult_.get();
  }

 private:
  Server server_;
  std::future<sys::Status> serveResult_;
};

// A plain TCP connection for tests that need the bytes on the wire.
class RawConn {
 public:
  // A blocking connect to loopback. A failure is only recorded in connected_, so tests that care
  // check connected() before sending.
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConn() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Loops because send may write only part of the data. MSG_NOSIGNAL makes a write to a closed
  // peer return an error instead of raising SIGPIPE. Any error or zero-byte write silently drops
  // the rest.
  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until `pattern` has arrived (or the peer closes, or time runs out).
  std::string ReadUntil(std::string_view pattern, std::chrono::milliseconds within = 5s) {
    // Bytes past the pattern stay in buf_ for the next call, which lets pipelined responses be
    // split one at a time. If the pattern never arrives, everything buffered so far is returned
    // and buf_ is emptied.
    auto until = Clock::now() + within;
    while (buf_.find(pattern) == std::string::npos && readSome(until)) {
    }
    size_t at = buf_.find(pattern);
    size_t end = at == std::string::npos ? buf_.size() : at + pattern.size();
    std::string out = buf_.substr(0, end);
    buf_.erase(0, end);
    return out;
  }
  // One whole response with a Content-Length body.
  std::string ReadResponse(std::chrono::milliseconds within = 5s) {
    // The length is parsed from just after the 16-character "Content-Length: " label; stoul stops
    // at the following \r. A head without the header, such as a 204's, gives an empty body. A
    // short read returns whatever arrived.
    std::string head = ReadUntil("\r\n\r\n", within);
    size_t cl = head.find("Content-Length: ");
    size_t len = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
    // The body gets a fresh time budget of its own, so one response may take up to twice `within`
    // in total.
    auto until = Clock::now() + within;
    while (buf_.size() < len && readSome(until)) {
    }
    std::string body = buf_.substr(0, std::min(len, buf_.size()));
    buf_.erase(0, body.size());
    return head + body;
  }
  // True when the server closed the connection within the time.
  bool ClosedWithin(std::chrono::milliseconds within) {
    // Reads until end of stream or the deadline, appending whatever arrives to buf_ without
    // checking it. The result is true only if recv reported end of stream or an error in time.
    auto until = Clock::now() + within;
    while (readSome(until)) {
    }
    return closed_;
  }

 private:
  // One recv bounded by poll. It returns false when the deadline has passed, poll times out or
  // fails, or the peer is closed. A recv result of zero or less sets closed_, so every later call
  // returns false at once.
  bool readSome(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0 || closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buf_;
};

// Replies with what the server made of the request.
void echo(ResponseWriter& w, Request& r) {
  // Fields are written as name=value so tests can match substrings. The body is reported only as
  // its size, and x carries the X-Test request header.
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Write(fmt::format("method={} path={} raw={} query={} remote={} host={} body={} x={}", r.method,
                      r.path, r.rawPath, r.rawQuery, r.remoteAddr, r.host, r.body.size(),
                      r.header.Get("X-Test")));
}

// Passing follow=false lets a test see a redirect response itself instead of the client's final
// one.
Client plainClient(std::chrono::milliseconds timeout = 10s, bool follow = true) {
  ClientOptions o;
  o.timeout = timeout;
  o.followRedirects = follow;
  return Client(o);
}

// The mux is the server's handler, so this checks what the server fills in: path decoded (%2F
// becomes /), raw path and query kept apart, and the Host header and client address reported.
TEST(Server, FillsRequestFieldsAndRoutesThroughMux) {
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/api/", echo).ok());
  TestServer ts(mux);
  Header h;
  h.Set("X-Test", "yes");
  auto resp = plainClient().Do("POST", ts.url("/api/bots/BTC%2FUSDT?a=1&b=2"), h, "hello");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  std::string host = "127.0.0.1:" + std::to_string(ts.port());
  EXPECT_TRUE(resp->body.starts_with("method=POST path=/api/bots/BTC/USDT raw=/api/bots/BTC%2FUSDT "
                                     "query=a=1&b=2 remote=127.0.0.1:"))
      << resp->body;
  EXPECT_NE(resp->body.find("host=" + host + " body=5 x=yes"), std::string::npos) << resp->body;

  // Without following, the 301's Location shows the cleaned path: // collapses, bots/.. cancels
  // out, and the query is kept.
  auto moved = plainClient(10s, false).Get(ts.url("/api//bots/../x?q=1"));
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->status, 301);
  EXPECT_EQ(moved->header.Get("Location"), "/api/x?q=1");

  // With following, the response's url is the redirect target resolved against the request URL.
  auto followed = plainClient().Get(ts.url("/api//x?q=1"));
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->status, 200);
  EXPECT_NE(followed->body.find("path=/api/x "), std::string::npos);
  EXPECT_EQ(followed->url, ts.url("/api/x?q=1"));

  auto missing = plainClient().Get(ts.url("/nothing"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
  EXPECT_EQ(missing->header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing->header.Get("X-Content-Type-Options"), "nosniff");

  // %zz is not a valid escape, so the target cannot be decoded; the request ends in 400 instead of
  // reaching echo.
  auto badEscape = plainClient().Get(ts.url("/api/a%zz"));
  ASSERT_TRUE(badEscape.ok());
  EXPECT_EQ(badEscape->status, 400);
}

// These are the headers the server adds itself: a Content-Type sniffed from the body (HTML,
// binary, text), a Content-Length from the buffered body, and a Date on every reply. A handler
// that writes nothing still gets 200 with length 0, while a 204 carries neither type nor length.
TEST(Server, ReplyHeadersAreFilledIn) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    if (r.path == "/html") w.Write("<!DOCTYPE html><html></html>");
    if (r.path == "/bin") w.Write(std::string("\x00\x01", 2));
    if (r.path == "/cookie") {
      Cookie c;
      c.name = "auth_token";
      c.value = "v";
      c.path = "/";
      c.maxAge = 60;
      c.httpOnly = true;
      c.sameSite = "Strict";
      SetCookie(w, c);
      w.WriteHeader(204);
    }
    if (r.path == "/text") w.Write("hello");
  });
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* length;
  } cases[] = {
      {"/html", 200, "text/html; charset=utf-8", "28"},
      {"/bin", 200, "application/octet-stream", "2"},
      {"/text", 200, "text/plain; charset=utf-8", "5"},
      {"/nothing-written", 200, "", "0"},
      {"/cookie", 204, "", ""},
  };
  for (const auto& c : cases) {
    auto resp = plainClient().Get(ts.url(c.path));
    ASSERT_TRUE(resp.ok()) << c.path;
    EXPECT_EQ(resp->status, c.status) << c.path;
    EXPECT_EQ(resp->header.Get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(resp->header.Get("Content-Length"), c.length) << c.path;
    EXPECT_TRUE(resp->header.Get("Date").ends_with(" GMT")) << c.path;
  }
  auto cookie = plainClient().Get(ts.url("/cookie"));
  ASSERT_TRUE(cookie.ok());
  EXPECT_EQ(cookie->header.Get("Set-Cookie"), "auth_token=v; Path=/; Max-Age=60; HttpOnly; SameSite=Strict");

  RawConn raw(ts.port());
  // HEAD and GET go out in one write so the bytes after the HEAD head can be checked on the same
  // connection. The HEAD reply still states the length the GET body would have.
  raw.Send("HEAD /text HTTP/1.1\r\nHost: x\r\n\r\nGET /text HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = raw.ReadUntil("\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
  // The HEAD reply carries no body: the next bytes are the GET's status line.
  std::string next = raw.ReadResponse();
  EXPECT_TRUE(next.starts_with("HTTP/1.1 200 OK\r\n")) << next;
  EXPECT_TRUE(next.ends_with("\r\n\r\nhello")) << next;
}

// Keep-alive shows in the echoed remoteAddr. Its client port stays the same across five sequential
// requests only if they share one TCP connection.
TEST(Server, KeepAliveServesManyRequestsOnOneConnection) {
  std::atomic<int> seen{0};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    ++seen;
    w.Write("remote=" + r.remoteAddr);
  });
  RawConn raw(ts.port());
  ASSERT_TRUE(raw.connected());
  std::string first;
  for (int i = 0; i < 5; ++i) {
    raw.Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string resp = raw.ReadResponse();
    ASSERT_TRUE(resp.starts_with("HTTP/1.1 200 OK\r\n")) << resp;
    std::string remote = resp.substr(resp.find("remote="));
    if (i == 0) first = remote;
    EXPECT_EQ(remote, first);  // same client port: same connection
  }
  // Pipelined requests are answered in order.
  raw.Send("GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(raw.ReadResponse().starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(raw.ReadResponse().starts_with("HTTP/1.1 200"));
  // Five sequential plus two pipelined requests reached the handler; the Connection: close request
  // is sent only after this count.
  EXPECT_EQ(seen.load(), 7);

  // "Connection: close" is honoured.
  raw.Send("GET /c HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  std::string last = raw.ReadResponse();
  EXPECT_NE(last.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(raw.ClosedWithin(2s));
}

// The limits are inclusive: exactly maxBodyBytes (1 MiB) is accepted, and one byte more gets 413.
// A header block over maxHeaderBytes gets 431, and bytes that are not HTTP get 400.
TEST(Server, OversizedBodiesAndHeadersAreRefused) {
  ServerOptions o;
  o.maxBodyBytes = 1 << 20;
  o.maxHeaderBytes = 8 << 10;
  TestServer ts([](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.body.size())); }, o);

  auto fits = plainClient().Do("POST", ts.url("/up"), {}, std::string(1 << 20, 'a'));
  ASSERT_TRUE(fits.ok()) << fits.error().Message();
  EXPECT_EQ(fits->status, 200);
  EXPECT_EQ(fits->body, std::to_string(1 << 20));

  auto big = plainClient().Do("POST", ts.url("/up"), {}, std::string((1 << 20) + 1, 'a'));
  ASSERT_TRUE(big.ok()) << big.error().Message();
  EXPECT_EQ(big->status, 413);

  // A chunked body that grows past the limit is refused as well.
  RawConn raw(ts.port());
  raw.Send("POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Each chunk is 600 KiB, with its size line in hex as chunked encoding requires. The first chunk
  // fits under 1 MiB; the second brings the total to 1200 KiB. Chunked encoding has no
  // Content-Length to check up front, so the refusal must come while the body is being read.
  std::string chunk = fmt::format("{:x}\r\n{}\r\n", 600 << 10, std::string(600 << 10, 'b'));
  raw.Send(chunk);
  raw.Send(chunk);
  EXPECT_TRUE(raw.ReadUntil("\r\n").starts_with("HTTP/1.1 413 ")) << "chunked";

  Header huge;
  // 16 KiB of header value, twice the 8 KiB limit.
  huge.Set("X-Big", std::string(16 << 10, 'h'));
  auto tooLong = plainClient().Do("GET", ts.url("/"), huge);
  ASSERT_TRUE(tooLong.ok()) << tooLong.error().Message();
  EXPECT_EQ(tooLong->status, 431);

  RawConn garbage(ts.port());
  garbage.Send("THIS IS NOT HTTP\r\n\r\n");
  EXPECT_TRUE(garbage.ReadUntil("\r\n").starts_with("HTTP/1.1 400 ")) << "garbage";
}

// The interim 100 Continue must arrive before any body is sent; only then are the five body bytes
// written and echoed back.
TEST(Server, ExpectContinueGetsInterimReply) {
  TestServer ts([](ResponseWriter& w, Request& r) { w.Write(r.body); });
  RawConn raw(ts.port());
  raw.Send("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(raw.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  raw.Send("hello");
  EXPECT_TRUE(raw.ReadResponse().ends_with("hello"));
}

// Requests to /block wait in the handler until release is set. The /fast request must still be
// answered in under a second while they wait.
TEST(Server, BlockedHandlersDoNotDelayOthers) {
  std::atomic<bool> release{false};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.path == "/block") {
      while (!release.load()) std::this_thread::sleep_for(10ms);
    }
    w.Write("done " + r.path);
  });
  // Unblocks the handlers on every way out of the test, before the server goes.
  struct Releaser {
    std::atomic<bool>& flag;
    ~Releaser() { flag = true; }
  } releaser{release};
  // Many handlers blocked at once, more than any fixed small pool would hold.
  std::vector<std::future<sys::Result<ClientResponse>>> blocked;
  for (int i = 0; i < 40; ++i) {
    blocked.push_back(std::async(std::launch::async, [&] { return plainClient().Get(ts.url("/block")); }));
  }
  // Gives the forty requests time to reach the handler before the timed request is sent.
  std::this_thread::sleep_for(300ms);
  auto start = Clock::now();
  auto fast = plainClient(5s).Get(ts.url("/fast"));
  auto took = Clock::now() - start;
  ASSERT_TRUE(fast.ok()) << fast.error().Message();
  EXPECT_EQ(fast->body, "done /fast");
  EXPECT_LT(took, 1s);
  release = true;
  for (auto& f : blocked) {
    auto r = f.get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->body, "done /block");
  }
}

// Twenty connections each send half a request line and header, then stall. A fresh request must be
// answered in under 400 ms, before the 500 ms header timeout has closed any of them, so the
// stalled headers cannot be holding up new connections.
TEST(Server, SlowHeaderClientsAreCutOffWithoutBlockingOthers) {
  ServerOptions o;
  o.headerTimeout = 500ms;
  TestServer ts([](ResponseWriter& w, Request&) { w.Write("ok"); }, o);
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<RawConn>(ts.port()));
    slow.back()->Send("GET / HTTP/1.1\r\nHo");
  }
  auto start = Clock::now();
  auto resp = plainClient(5s).Get(ts.url("/"));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->body, "ok");
  EXPECT_LT(Clock::now() - start, 400ms);
  // Trickling bytes does not extend the header deadline.
  auto& trickle = *slow.front();
  // Three bytes at 100 ms intervals, all within the 500 ms header deadline. This connection, like
  // the rest, must still be closed within the bound checked below.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(100ms);
    trickle.Send("s");
  }
  for (auto& c : slow) EXPECT_TRUE(c->ClosedWithin(2s));
  EXPECT_LT(Clock::now() - start, 2500ms);
}

// Reads the Threads: line of /proc/self/status, which exists on Linux. It returns -1 if the file
// cannot be opened or has no such line.
int threadCount() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  int n = -1;
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "Threads: %d", &n) == 1) break;
  }
  if (f != nullptr) std::fclose(f);
  return n;
}

TEST(Server, IdleAndSlowConnectionsCostNoThreads) {
  TestServer ts([](ResponseWriter& w, Request&) { w.Write("ok"); });
  ASSERT_TRUE(plainClient().Get(ts.url("/")).ok());  // I/O threads up
  // Sampled after a first request has been served, so threads started for it are already counted
  // in the baseline.
  int before = threadCount();
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 300; ++i) {
    conns.push_back(std::make_unique<RawConn>(ts.port()));
    ASSERT_TRUE(conns.back()->connected());
    if (i % 2 == 0) {
      conns.back()->Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");  // then stays open, idle
      ASSERT_TRUE(conns.back()->ReadResponse().ends_with("ok"));
    } else {
      conns.back()->Send("GET / HTTP/1.1\r\nHo");  // a header that never ends
    }
  }
  // The sequential requests may briefly need a second worker or two; 300 held connections
  // would need hundreds of threads if they held any.
  EXPECT_LE(threadCount(), before + 8);
  // A new request still gets an answer while all 300 connections are held open.
  auto resp = plainClient(2s).Get(ts.url("/"));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->body, "ok");
}

// After one served request the connection sits idle. With idleTimeout at 300 ms, the server must
// close it well within the 2 s wait.
TEST(Server, IdleConnectionsTimeOut) {
  ServerOptions o;
  o.idleTimeout = 300ms;
  TestServer ts([](ResponseWriter& w, Request&) { w.Write("ok"); }, o);
  RawConn raw(ts.port());
  raw.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(raw.ReadResponse().ends_with("ok"));
  EXPECT_TRUE(raw.ClosedWithin(2s));
}

// A keep-alive connection is warmed up and left idle, then a 700 ms request is put in flight.
// Shutdown must wait for that handler (at least 400 ms) but not for the idle connection, which it
// closes. Serve then returns the server-closed error, and new requests fail.
TEST(Server, ShutdownWaitsForRequestsInProgress) {
  std::atomic<bool> entered{false};
  TestServer ts([&](ResponseWriter& w, Request&) {
    entered = true;
    std::this_thread::sleep_for(700ms);
    w.Write("finished");
  });
  // An idle kept-alive connection must not hold the shutdown up.
  RawConn idle(ts.port());
  idle.Send("GET /warm HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(idle.ReadResponse().ends_with("finished"));

  // Reset because the warm-up request also set it, so the wait below is for the /slow request
  // specifically.
  entered = false;
  auto inFlight = std::async(std::launch::async, [&] { return plainClient().Get(ts.url("/slow")); });
  while (!entered.load()) std::this_thread::sleep_for(5ms);

  auto start = Clock::now();
  auto st = ts.server().Shutdown(5s);
  auto took = Clock::now() - start;
  EXPECT_TRUE(st.ok()) << st.error().Message();
  EXPECT_GE(took, 400ms);  // it waited for the handler
  EXPECT_LT(took, 3s);
  auto resp = inFlight.get();
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->body, "finished");
  EXPECT_TRUE(idle.ClosedWithin(1s));

  auto served = ts.serveResult(2s);
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(sys::Is(served->error(), kErrServerClosed));
  EXPECT_EQ(served->error().Message(), "http: Server closed");

  auto after = plainClient(2s).Get(ts.url("/"));
  EXPECT_FALSE(after.ok());
}

TEST(Server, ShutdownDeadlinePasses) {
  // Shared with the handler, which outlives the shutdown by design.
  struct Flags {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
  };
  auto flags = std::make_shared<Flags>();
  TestServer ts([flags](ResponseWriter& w, Request&) {
    flags->entered = true;
    while (!flags->release.load()) std::this_thread::sleep_for(10ms);
    w.Write("late");
    flags->finished = true;
  });
  auto inFlight = std::async(std::launch::async, [&] { return plainClient().Get(ts.url("/")); });
  while (!flags->entered.load()) std::this_thread::sleep_for(5ms);
  auto start = Clock::now();
  // The 200 ms deadline runs out while the handler is still blocked, so Shutdown returns the
  // deadline error without waiting for the handler.
  auto st = ts.server().Shutdown(200ms);
  EXPECT_LT(Clock::now() - start, 1500ms);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  auto served = ts.serveResult(2s);
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(sys::Is(served->error(), kErrServerClosed));
  // The connection was closed under the client; the handler still runs to its end.
  EXPECT_FALSE(inFlight.get().ok());
  // Releases the handler and waits for finished, so the handler thread is done before ts is
  // destroyed.
  flags->release = true;
  while (!flags->finished.load()) std::this_thread::sleep_for(5ms);
}

// The "partial" write does not reach the client: it sees only the 500 status with the standard
// error text.
TEST(Server, HandlerExceptionBecomes500) {
  TestServer ts([](ResponseWriter& w, Request&) {
    w.Write("partial");
    throw std::runtime_error("boom");
  });
  auto resp = plainClient().Get(ts.url("/"));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 500);
  EXPECT_EQ(resp->body, "Internal Server Error\n");
}

// Binding a port already held by a listener that is not serving yet gives the address-in-use error
// with the listen tcp prefix. A bare port, an out-of-range port, an unclosed IPv6 bracket and a
// host with extra colons are all refused.
TEST(Server, ListenAddressesAndErrors) {
  Server a([](ResponseWriter& w, Request&) { w.Write("a"); });
  ASSERT_TRUE(a.Listen("127.0.0.1:0").ok());
  int port = a.Port();
  EXPECT_GT(port, 0);

  Server b([](ResponseWriter&, Request&) {});
  auto taken = b.Listen("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().Message(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", port));
  for (const char* bad : {"7888", "1.2.3.4:99999", "[::1:80", "a:b:c"}) {
    EXPECT_FALSE(b.Listen(bad).ok()) << bad;
  }

  // ":0" listens on every interface: IPv4 loopback reaches it.
  Server all([](ResponseWriter& w, Request& r) { w.Write(r.remoteAddr); });
  ASSERT_TRUE(all.Listen(":0").ok());
  auto serving = std::async(std::launch::async, [&] { return all.Serve(); });
  auto resp = plainClient().Get("http://127.0.0.1:" + std::to_string(all.Port()) + "/");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_TRUE(resp->body.starts_with("127.0.0.1:")) << resp->body;  // not ::ffff:127.0.0.1
  // The IPv6 check runs only when ::1 can be reached, so a host without IPv6 loopback does not
  // fail here.
  auto v6 = plainClient(2s).Get("http://[::1]:" + std::to_string(all.Port()) + "/");
  if (v6.ok()) EXPECT_TRUE(v6->body.starts_with("[::1]:")) << v6->body;
  EXPECT_TRUE(all.Shutdown(2s).ok());
  EXPECT_TRUE(sys::Is(serving.get().error(), kErrServerClosed));
  // Serve after Shutdown returns at once.
  EXPECT_TRUE(sys::Is(all.Serve().error(), kErrServerClosed));
}

TEST(Client, ErrorsAndTimeouts) {
  // A port nobody listens on: bind one, note it, close it.
  int deadPort;
  {
    Server s([](ResponseWriter&, Request&) {});
    ASSERT_TRUE(s.Listen("127.0.0.1:0").ok());
    deadPort = s.Port();
  }
  std::string deadURL = "http://127.0.0.1:" + std::to_string(deadPort) + "/x";
  auto refused = plainClient().Get(deadURL);
  ASSERT_FALSE(refused.ok());
  // The message names the method, the quoted URL, the dial target and the refusal.
  EXPECT_EQ(refused.error().Message(),
            fmt::format("Get \"{}\": dial tcp 127.0.0.1:{}: connect: connection refused", deadURL, deadPort));

  TestServer ts([](ResponseWriter& w, Request& r) {
    if (r.path == "/sleep") std::this_thread::sleep_for(1500ms);
    if (r.path == "/loop") {
      Redirect(w, r, "/loop", 302);
      return;
    }
    w.Write(r.method + " " + r.body);
  });
  auto start = Clock::now();
  // A 300 ms client timeout against a 1500 ms handler. The call must fail in under 1200 ms with
  // the client-timeout error, its message prefixed by the method and quoted URL.
  auto slow = plainClient(300ms).Get(ts.url("/sleep"));
  EXPECT_LT(Clock::now() - start, 1200ms);
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(sys::Is(slow.error(), kErrClientTimeout));
  EXPECT_TRUE(slow.error().Message().starts_with("Get \"" + ts.url("/sleep") + "\": context deadline exceeded"))
      << slow.error().Message();

  // /loop redirects to itself with 302, so the client gives up after ten redirects.
  auto loop = plainClient().Get(ts.url("/loop"));
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().Message(), "Get \"" + ts.url("/loop") + "\": stopped after 10 redirects");

  for (const char* method : {"PUT", "DELETE", "PATCH"}) {
    auto r = plainClient().Do(method, ts.url("/m"), {}, "body");
    ASSERT_TRUE(r.ok()) << method;
    EXPECT_EQ(r->body, std::string(method) + " body");
  }
  // Do with no headers or body sends an empty POST; the handler echoes the method and an empty
  // body.
  auto emptyPost = plainClient().Do("POST", ts.url("/m"));
  ASSERT_TRUE(emptyPost.ok());
  EXPECT_EQ(emptyPost->body, "POST ");
}

// An in-memory source served through FileServer. A byte range gives 206 with Content-Range over
// the full size of 10, a range starting past the end gives 416, and an If-Modified-Since equal to
// the file's Last-Modified gives an empty 304.
TEST(FileServerOverHTTP, RangesConditionalsAndRedirects) {
  auto mem = std::make_shared<MemorySource>();
  mem->Add("index.html", "<!doctype html>entry", 1797350469);
  mem->Add("assets/app.js", "0123456789", 1797350469);
  TestServer ts{FileServer(mem)};

  Header range;
  range.Set("Range", "bytes=2-5");
  auto partial = plainClient().Do("GET", ts.url("/assets/app.js"), range);
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->status, 206);
  EXPECT_EQ(partial->body, "2345");
  EXPECT_EQ(partial->header.Get("Content-Range"), "bytes 2-5/10");
  EXPECT_EQ(partial->header.Get("Content-Type"), "text/javascript; charset=utf-8");

  range.Set("Range", "bytes=20-");
  auto unsatisfiable = plainClient().Do("GET", ts.url("/assets/app.js"), range);
  ASSERT_TRUE(unsatisfiable.ok());
  EXPECT_EQ(unsatisfiable->status, 416);

  Header ims;
  ims.Set("If-Modified-Since", "Tue, 15 Dec 2026 16:01:09 GMT");
  auto cached = plainClient().Do("GET", ts.url("/assets/app.js"), ims);
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->status, 304);
  EXPECT_EQ(cached->body, "");

  // index.html is redirected to its directory with a relative ./ location that keeps the query.
  // Following that redirect returns the page's content from the directory URL.
  auto redirect = plainClient(10s, false).Get(ts.url("/index.html?v=1"));
  ASSERT_TRUE(redirect.ok());
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->header.Get("Location"), "./?v=1");
  auto entry = plainClient().Get(ts.url("/index.html"));
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->status, 200);
  EXPECT_EQ(entry->body, "<!doctype html>entry");
  EXPECT_EQ(entry->header.Get("Last-Modified"), "Tue, 15 Dec 2026 16:01:09 GMT");
}

}  // namespace
}  // namespace morvik::net
