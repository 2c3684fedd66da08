// The connection engine behind Server. Each connection is a small state machine driven by
// Asio completions on the I/O threads: wait for a request's first byte (idle), read and
// parse it (reading), run the handler on a worker (active), write the reply (writing), then
// idle again. Every socket and timer call on a connection happens under that connection's
// mutex, which is what lets a worker start the reply write and Shutdown close connections
// from other threads. Lock order: a connection's mutex, then the server's connection table
// mutex; never the reverse.
#include <utility>  // before Asio: Boost 1.74 with C++20 needs it

#include "net/server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace morvik::net {

// Returned by Serve once Shutdown has finished, and by Listen or Serve called after shutdown
// began.
const sys::Error kErrServerClosed = sys::Error::New("http: Server closed");

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Threads that run handlers. A job never waits for a thread while fewer than maxThreads
// exist: when no worker is idle a new one starts. Workers idle for a minute exit, so a
// burst of slow handlers does not leave threads behind. Detached threads share the state,
// so the pool may be dropped while jobs still run.
class WorkerPool {
 public:
  // A limit below one is raised to one, so a submitted job always has a thread that can run it.
  explicit WorkerPool(int maxThreads) : st_(std::make_shared<State>()) {
    st_->maxThreads = maxThreads < 1 ? 1 : maxThreads;
  }
  // Only sets stop and wakes idle workers; a worker exits on stop only when the queue is empty, so
  // jobs already queued still run on the detached threads.
  ~WorkerPool() {
    std::lock_guard lock(st_->mu);
    st_->stop = true;
    st_->cv.notify_all();
  }

  void Submit(std::function<void()> job) {
    std::lock_guard lock(st_->mu);
    st_->queue.push_back(std::move(job));
    // A thread starts when queued jobs outnumber idle workers and the cap allows: with two idle
    // workers, a queue reaching three jobs starts one; at the cap the job waits for a free worker.
    if (st_->queue.size() > static_cast<size_t>(st_->idle) && st_->threads < st_->maxThreads) {
      ++st_->threads;
      std::thread([st = st_] { run(st); }).detach();
    } else {
      st_->cv.notify_one();
    }
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    int idle = 0;
    int threads = 0;
    int maxThreads = 1;
    bool stop = false;
  };

  // Each thread's lambda holds its own shared_ptr copy, so State outlives the WorkerPool that
  // created it.
  static void run(const std::shared_ptr<State>& st) {
    std::unique_lock lock(st->mu);
    for (;;) {
      while (st->queue.empty()) {
        if (st->stop) {
          --st->threads;
          return;
        }
        ++st->idle;
        // Wakes on a notify, a spurious wakeup or after 60 seconds; the while loop rechecks the
        // queue in each case.
        bool timedOut = st->cv.wait_for(lock, std::chrono::seconds(60)) == std::cv_status::timeout;
        --st->idle;
        // A worker exits only after a full minute with nothing to do; a job that arrives right at
        // the timeout is still taken.
        if (timedOut && st->queue.empty()) {
          --st->threads;
          return;
        }
      }
      std::function<void()> job = std::move(st->queue.front());
      st->queue.pop_front();
      // The job runs without the lock, so Submit and other workers are not held up by a slow
      // handler.
      lock.unlock();
      job();
      job = nullptr;  // release what the job holds before waiting again
      lock.lock();
    }
  }

  std::shared_ptr<State> st_;
};

// "Tue, 15 Dec 2026 16:01:09 GMT", formatted once per second per thread.
const std::string& currentDate() {
  // Per-thread cache keyed by the whole second; the returned reference stays valid until this
  // thread's next call.
  thread_local std::time_t cachedSec = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedSec) {
    cachedSec = now;
    cached = FormatHTTPDate(now);
  }
  return cached;
}

// Lowercases the first character of an error message so it reads well inside the "listen tcp ..."
// text.
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string formatRemote(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // Rejects control characters, space, DEL, bytes above 0x7f and ':', any of which would corrupt
    // the header line.
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  return true;
}

// Case-insensitive ASCII comparison; strings of different lengths never match.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Buffers the reply of one handler call; the connection sends it when the handler returns.
class BufferedWriter : public ResponseWriter {
 public:
  explicit BufferedWriter(bool discardBody) : discardBody_(discardBody) {}

  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    // Only the first call counts; it also freezes a copy of the header, so changes made through
    // header() after the status is set never reach the wire.
    if (status_ != 0) return;
    status_ = status;
    sent_ = header_;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    // written_ counts every byte, even those dropped for HEAD, so a HEAD reply can announce the
    // length a GET would send.
    written_ += data.size();
    if (!discardBody_ && bodyAllowed()) body_.append(data);
  }
  int Status() const override { return status_; }

  // Forgets everything written, for replacing a failed handler's reply.
  void Reset() {
    header_ = Header();
    sent_ = Header();
    body_.clear();
    status_ = 0;
    written_ = 0;
  }

  // Status line and header block; moves the body into body.
  std::string Finish(bool closeAfter, bool http10KeepAlive, std::string& body) {
    if (status_ == 0) WriteHeader(200);
    std::string_view text = StatusText(status_);
    std::string head = text.empty() ? fmt::format("HTTP/1.1 {} status code {}\r\n", status_, status_)
                                    : fmt::format("HTTP/1.1 {} {}\r\n", status_, text);
    bool hasDate = false, hasType = false, hasLength = false;
    for (const auto& [name, value] : sent_.Fields()) {
      // Connection and Transfer-Encoding are set by the server only: the body always goes out
      // whole behind a Content-Length, and the connection decides about closing.
      if (!validFieldName(name) || sameText(name, "Connection") ||
          sameText(name, "Transfer-Encoding")) {
        continue;
      }
      if (sameText(name, "Content-Length")) {
        // Only a HEAD reply may announce a length it does not carry.
        if (!discardBody_ || !bodyAllowed() || hasLength) continue;
        hasLength = true;
      }
      hasDate = hasDate || sameText(name, "Date");
      hasType = hasType || sameText(name, "Content-Type");
      head += name;
      head += ": ";
      // CR and LF inside a value become spaces, so a value can never end its header line or start
      // another.
      for (char c : value) head.push_back(c == '\r' || c == '\n' ? ' ' : c);
      head += "\r\n";
    }
    if (!hasDate) {
      head += "Date: ";
      head += currentDate();
      head += "\r\n";
    }
    if (bodyAllowed()) {
      if (!hasType && !body_.empty()) {
        head += "Content-Type: " + DetectContentType(body_) + "\r\n";
      }
      // GET writing "hello" sends Content-Length: 5 with the body; HEAD writing "hello" sends the
      // same length without it; HEAD writing nothing sends no length.
      if (!hasLength && (!discardBody_ || written_ > 0)) {
        head += fmt::format("Content-Length: {}\r\n", written_);
      }
    }
    if (closeAfter) {
      head += "Connection: close\r\n";
    } else if (http10KeepAlive) {
      head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    body = std::move(body_);
    return head;
  }

  bool AskedToClose() const {
    // Reads sent_, the headers as they stood at WriteHeader, matching what Finish writes.
    for (const auto& v : sent_.Values("Connection")) {
      if (sameText(v, "close")) return true;
    }
    return false;
  }

 private:
  // 1xx, 204 and 304 replies never carry a body; status 0 also counts as bodiless, but Write and
  // Finish set a status first.
  bool bodyAllowed() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }

  bool discardBody_;
  Header header_;
  Header sent_;
  std::string body_;
  int status_ = 0;
  size_t written_ = 0;
};

std::string plainReply(int status) {
  std::string body = fmt::format("{} {}", status, StatusText(status));
  // The status line reuses the body text, so its reason phrase is whatever StatusText gives; this
  // reply always closes the connection.
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      body, body.size(), body);
}

}  // namespace

class Conn;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)), opt(o), pool(std::make_shared<WorkerPool>(o.maxWorkers)) {}

  void accept(tcp::acceptor& acceptor);
  void removeConn(Conn* c);
  std::vector<std::shared_ptr<Conn>> snapshotConns();

  Handler handler;
  ServerOptions opt;
  // Read without locks by connections, which close instead of waiting for another request once it
  // is set.
  std::atomic<bool> shuttingDown{false};

  // Declared before the io_context so they outlive it: destroying the io_context drops
  // the last references to idle connections, whose destructors may still look here.
  std::mutex connsMu;
  std::condition_variable connsCv;
  // Weak pointers, so the table never keeps a connection alive; closeLocked removes an entry, and
  // Shutdown waits on connsCv for the map to empty.
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;

  std::shared_ptr<WorkerPool> pool;

  std::mutex mu;  // guards the fields below and every acceptor call
  std::condition_variable cv;
  bool serving = false;
  bool done = false;  // Shutdown finished
  int port = 0;
  std::vector<std::thread> ioThreads;

  asio::io_context ioc;
  // Keeps ioc.run from returning while no operation is pending; Shutdown resets it before stopping
  // the io_context.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;  // destroyed before the io_context
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // The timer runs on the server's io_context, so its callbacks run on the I/O threads like the
  // socket's.
  Conn(Server::Impl* srv, tcp::socket sock, std::string remote)
      : srv_(srv), sock_(std::move(sock)), timer_(srv->ioc), remote_(std::move(remote)) {}

  void Start() {
    std::lock_guard lock(mu_);
    beginRequest();
  }

  // Closes only a connection waiting for a request's first byte; one reading, handling or writing
  // finishes its current request and closes itself after the reply.
  void CloseIfIdle() {
    std::lock_guard lock(mu_);
    if (state_ == State::kIdle) closeLocked();
  }

  void ForceClose() {
    std::lock_guard lock(mu_);
    closeLocked();
  }

 private:
  // kClosed is final: every completion handler checks it under mu_ and returns, so operations
  // completing after a close do nothing.
  enum class State { kIdle, kReading, kActive, kWriting, kLingering, kClosed };

  // --- reading -----------------------------------------------------------------------

  void beginRequest() {
    // Checked before each wait, so during shutdown a connection ends after its reply instead of
    // reading another request.
    if (srv_->shuttingDown.load()) {
      closeLocked();
      return;
    }
    state_ = State::kIdle;
    headerChecked_ = false;
    // A fresh parser per request, since a Beast parser handles one message; its limits come from
    // the server options.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_->opt.maxHeaderBytes));
    parser_->body_limit(srv_->opt.maxBodyBytes);
    // Eager mode lets put parse body bytes in the same call that completes the header instead of
    // stopping there.
    parser_->eager(true);
    if (buf_.size() > 0) {  // the client already sent the next request
      state_ = State::kReading;
      armTimer(srv_->opt.headerTimeout);
      parse();
      return;
    }
    // The first request gets the header timeout from the start; later ones may stay quiet for the
    // idle timeout until their first byte.
    armTimer(firstRequest_ ? srv_->opt.headerTimeout : srv_->opt.idleTimeout);
    readMore();
  }

  void readMore() {
    // The callback's shared_ptr keeps the Conn alive while the read is pending; each read takes at
    // most 16 KiB.
    sock_.async_read_some(buf_.prepare(16 * 1024),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            self->onRead(ec, n);
                          });
  }

  void onRead(beast::error_code ec, size_t n) {
    std::lock_guard lock(mu_);
    if (state_ == State::kClosed) return;
    // Any read error, end of stream included, ends the connection.
    if (ec) {
      closeLocked();
      return;
    }
    buf_.commit(n);
    if (state_ == State::kIdle) {
      // The header deadline runs from the request's first byte.
      state_ = State::kReading;
      armTimer(srv_->opt.headerTimeout);
    }
    parse();
  }

  void parse() {
    for (;;) {
      if (parser_->is_done()) {
        dispatch();
        return;
      }
      if (buf_.size() == 0) {
        readMore();
        return;
      }
      beast::error_code ec;
      // Consumes only what the parser took; unparsed bytes, such as the start of a pipelined
      // request, stay in buf_ for the next parser.
      size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec && ec != bhttp::error::need_more) {
        // Oversized headers map to 431, an oversized body to 413 and any other parse error to 400;
        // each reply closes the connection.
        if (ec == bhttp::error::header_limit) {
          replyAndClose(431);
        } else if (ec == bhttp::error::body_limit) {
          replyAndClose(413);
        } else {
          replyAndClose(400);
        }
        return;
      }
      // Runs once per request, when the header is complete but the body is not: the body timeout
      // replaces the header timeout, and a client expecting 100-continue is answered before it
      // sends the body.
      if (parser_->is_header_done() && !headerChecked_) {
        headerChecked_ = true;
        if (!parser_->is_done()) {
          armTimer(srv_->opt.bodyTimeout);
          const auto& msg = parser_->get();
          auto expect = msg[bhttp::field::expect];
          if (sameText(std::string_view(expect.data(), expect.size()), "100-continue")) {
            sendContinue();
            return;
          }
        }
      }
      // need_more or no progress means the buffer ends mid-message, so more is read unless the
      // message just completed; otherwise the loop feeds the rest.
      if (ec == bhttp::error::need_more || used == 0) {
        if (parser_->is_done()) continue;
        readMore();
        return;
      }
    }
  }

  void sendContinue() {
    // Static, so the bytes outlive the asynchronous write; parsing resumes only after the interim
    // reply is sent.
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        std::lock_guard lock(self->mu_);
                        if (self->state_ == State::kClosed) return;
                        if (ec) {
                          self->closeLocked();
                          return;
                        }
                        self->parse();
                      });
  }

  // --- handling ----------------------------------------------------------------------

  void dispatch() {
    // No timer runs while the handler works; a write timeout starts only if the reply cannot be
    // sent at once.
    disarmTimer();
    state_ = State::kActive;
    firstRequest_ = false;
    auto msg = parser_->release();
    parser_.reset();

    // Beast's keep_alive follows the version's default and the Connection header; an HTTP/1.0
    // keep-alive must be echoed in the reply.
    keepAlive_ = msg.keep_alive();
    http10KeepAlive_ = keepAlive_ && msg.version() == 10;

    Request& r = req_;
    r = Request();
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    std::string_view target = r.target;
    // Asterisk form: OPTIONS * gets an empty 200 and any other method a 400, both closing the
    // connection.
    if (target == "*") {
      replyAndClose(r.method == "OPTIONS" ? 200 : 400);
      return;
    }
    if (target.size() > 8 && (sameText(target.substr(0, 7), "http://") ||
                              sameText(target.substr(0, 8), "https://"))) {
      size_t start = target.find("://") + 3;
      size_t slash = target.find_first_of("/?", start);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      if (target.front() == '?') {
        r.rawQuery = std::string(target.substr(1));
        target = "/";
      }
    }
    // Anything else must be origin form starting with '/'; an empty or relative target gets a 400.
    if (target.empty() || target.front() != '/') {
      replyAndClose(400);
      return;
    }
    size_t q = target.find('?');
    if (q != std::string_view::npos) {
      r.rawQuery = std::string(target.substr(q + 1));
      target = target.substr(0, q);
    }
    // rawPath keeps the escaped form and path gets the decoded one, which ServeMux routes on; a
    // bad escape gets a 400.
    r.rawPath = std::string(target);
    auto decoded = PathUnescape(r.rawPath);
    if (!decoded) {
      replyAndClose(400);
      return;
    }
    r.path = std::move(*decoded);
    for (const auto& field : msg) {
      r.header.Add(std::string(field.name_string()), std::string(field.value()));
    }
    r.host = r.header.Get("Host");
    r.body = std::move(msg.body());
    r.remoteAddr = remote_;

    // The job holds the server as well as the connection, so srv_ stays valid while the handler
    // runs even if the Server is destroyed.
    srv_->pool->Submit([self = shared_from_this(), srv = srv_->shared_from_this()]() mutable {
      self->runHandler(*srv);
      self.reset();  // the connection goes before the server it points into
      srv.reset();
    });
  }

  // On a worker thread. Only this job touches req_ while the state is kActive.
  void runHandler(Server::Impl& srv) {
    bool head = req_.method == "HEAD";
    BufferedWriter w(head);
    bool failed = false;
    // A thrown exception is logged, and whatever the handler wrote is replaced by a 500 that
    // closes the connection.
    try {
      srv.handler(w, req_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: panic serving %s: %s\n", remote_.c_str(), e.what());
      failed = true;
    } catch (...) {
      std::fprintf(stderr, "http: panic serving %s: unknown exception\n", remote_.c_str());
      failed = true;
    }
    if (failed) {
      w.Reset();
      HTTPError(w, "Internal Server Error", 500);
    }
    // Closes after a failure, a non-keep-alive request, a handler that sent Connection: close, or
    // once shutdown has begun.
    bool closeAfter =
        failed || !keepAlive_ || w.AskedToClose() || srv.shuttingDown.load();
    std::string body;
    std::string headText = w.Finish(closeAfter, http10KeepAlive_, body);
    // The request, body included, is freed before taking the lock.
    req_ = Request();

    std::lock_guard lock(mu_);
    if (state_ == State::kClosed) return;  // closed by Shutdown's deadline
    state_ = State::kWriting;
    closeAfter_ = closeAfter;
    outHead_ = std::move(headText);
    outBody_ = std::move(body);
    // Most replies fit in the socket buffer: send them from here and go straight on to
    // the next request, sparing the I/O thread a wake-up. The rest is written by Asio.
    size_t headSent = 0, bodySent = 0;
    // Only a hard socket error fails here; a full socket buffer just leaves bytes unsent.
    if (!sendNow(headSent, bodySent)) {
      closeLocked();
      return;
    }
    // Fully sent: the next request begins from this worker thread, with mu_ still held.
    if (headSent == outHead_.size() && bodySent == outBody_.size()) {
      afterReply();
      return;
    }
    armTimer(srv.opt.writeTimeout);
    // Resumes after the bytes sendNow sent; outHead_ and outBody_ live in the Conn, which the
    // callback's shared_ptr keeps alive until the write completes.
    std::array<asio::const_buffer, 2> bufs{asio::buffer(outHead_) + headSent,
                                           asio::buffer(outBody_) + bodySent};
    asio::async_write(sock_, bufs, [self = shared_from_this()](beast::error_code ec, size_t) {
      std::lock_guard lock(self->mu_);
      if (self->state_ == State::kClosed) return;
      if (ec) {
        self->closeLocked();
        return;
      }
      self->afterReply();
    });
  }

  // Non-blocking send of what the socket takes now; false on a broken connection. Safe
  // because no other operation is pending on the socket while a reply is being written.
  bool sendNow(size_t& headSent, size_t& bodySent) {
    // Gathers the unsent tails of head and body into one sendmsg; MSG_NOSIGNAL keeps a closed peer
    // from raising SIGPIPE and MSG_DONTWAIT keeps the call from blocking.
    for (;;) {
      iovec iov[2];
      int n = 0;
      if (headSent < outHead_.size()) {
        iov[n++] = {outHead_.data() + headSent, outHead_.size() - headSent};
      }
      if (bodySent < outBody_.size()) {
        iov[n++] = {outBody_.data() + bodySent, outBody_.size() - bodySent};
      }
      if (n == 0) return true;
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(n);
      ssize_t sent = ::sendmsg(sock_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        // EINTR retries; EAGAIN or EWOULDBLOCK means the socket buffer is full, not a failure, and
        // the counts show how far it got.
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      size_t left = static_cast<size_t>(sent);
      // Sent bytes count against the head first: with 100 head bytes unsent and 150 sent, headSent
      // grows by 100 and bodySent by 50.
      size_t fromHead = std::min(left, outHead_.size() - headSent);
      headSent += fromHead;
      bodySent += left - fromHead;
    }
  }

  void afterReply() {
    outHead_.clear();
    outBody_.clear();
    outBody_.shrink_to_fit();  // a large reply's buffer is not kept by an idle connection
    // A reply marked to close ends the connection; otherwise the next request starts, which itself
    // closes if shutdown has begun.
    if (closeAfter_) {
      closeLocked();
      return;
    }
    beginRequest();
  }

  // --- errors and closing ------------------------------------------------------------

  // A short plain reply for a request the server itself refuses, then a lingering close:
  // the rest of what the client sends is read and dropped for a moment, so the client
  // sees the reply instead of a connection reset.
  void replyAndClose(int status) {
    // kWriting, not kIdle, so CloseIfIdle leaves the refusal alone; the 10-second timer bounds the
    // write.
    state_ = State::kWriting;
    parser_.reset();
    // OPTIONS * gets a bare 200 with no body; every other status uses plainReply.
    outHead_ = status == 200 ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                             : plainReply(status);
    armTimer(std::chrono::seconds(10));
    asio::async_write(sock_, asio::buffer(outHead_),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        std::lock_guard lock(self->mu_);
                        if (self->state_ == State::kClosed) return;
                        if (ec) {
                          self->closeLocked();
                          return;
                        }
                        self->linger();
                      });
  }

  void linger() {
    state_ = State::kLingering;
    beast::error_code ignored;
    // Half-closes: the client sees end of stream after the reply while its remaining data is still
    // read.
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
    // Pipelined bytes still buffered are dropped unanswered; the 2-second timer ends the lingering
    // even if the client keeps sending.
    buf_.clear();
    armTimer(std::chrono::seconds(2));
    drain();
  }

  void drain() {
    // Reads into prepared space without committing it, so the data is discarded and the readable
    // size stays zero; the loop stops at the first error, end of stream included.
    sock_.async_read_some(buf_.prepare(64 * 1024),
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            std::lock_guard lock(self->mu_);
                            if (self->state_ == State::kClosed) return;
                            if (ec) {
                              self->closeLocked();
                              return;
                            }
                            self->drain();
                          });
  }

  void armTimer(std::chrono::milliseconds d) {
    // Each arm bumps the generation; a callback whose wait finished before it was replaced or
    // cancelled sees a newer generation and does nothing, so only the latest deadline can close
    // the connection.
    uint64_t gen = ++timerGen_;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (ec) return;
      std::lock_guard lock(self->mu_);
      if (gen == self->timerGen_ && self->state_ != State::kClosed) self->closeLocked();
    });
  }

  void disarmTimer() {
    ++timerGen_;
    timer_.cancel();
  }

  void closeLocked() {
    // Idempotent; closing the socket makes pending reads and writes complete with errors, and
    // their callbacks then see kClosed.
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    disarmTimer();
    beast::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
    srv_->removeConn(this);
  }

  Server::Impl* srv_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  std::string remote_;

  std::mutex mu_;
  State state_ = State::kIdle;
  uint64_t timerGen_ = 0;
  bool firstRequest_ = true;
  bool headerChecked_ = false;
  bool keepAlive_ = true;
  bool http10KeepAlive_ = false;
  bool closeAfter_ = false;
  // Lives across requests on the connection, holding bytes a client sent ahead of the current
  // request.
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Request req_;
  std::string outHead_;
  std::string outBody_;
};

void Server::Impl::accept(tcp::acceptor& acceptor) {
  // Each callback runs under mu, which Shutdown holds while closing acceptors, and stops re-arming
  // once shutdown begins or the acceptor is closed.
  acceptor.async_accept([this, &acceptor](beast::error_code ec, tcp::socket sock) {
    std::unique_lock lock(mu);
    if (shuttingDown.load() || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or a connection reset before accept: try again shortly.
      auto timer = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(50));
      timer->async_wait([this, &acceptor, timer](beast::error_code) {
        std::lock_guard again(mu);
        if (!shuttingDown.load() && acceptor.is_open()) accept(acceptor);
      });
      return;
    }
    beast::error_code ignored;
    // Turns off Nagle's delay so small replies go out at once; option errors are ignored.
    sock.set_option(tcp::no_delay(true), ignored);
    tcp::endpoint remote = sock.remote_endpoint(ignored);
    auto conn = std::make_shared<Conn>(this, std::move(sock), formatRemote(remote));
    {
      std::lock_guard connsLock(connsMu);
      // Registered before Start, so a Shutdown that runs next already sees it.
      conns.emplace(conn.get(), conn);
    }
    // The next accept is queued before this connection starts, and mu is released before Start
    // takes the connection's mutex.
    accept(acceptor);
    lock.unlock();
    conn->Start();
  });
}

void Server::Impl::removeConn(Conn* c) {
  std::lock_guard lock(connsMu);
  conns.erase(c);
  // Wakes Shutdown's wait once the last connection is gone.
  if (conns.empty()) connsCv.notify_all();
}

// Takes strong references under connsMu and returns them so callers act after releasing it:
// closeLocked calls removeConn, which locks connsMu again, so closing while holding it would
// deadlock.
std::vector<std::shared_ptr<Conn>> Server::Impl::snapshotConns() {
  std::vector<std::shared_ptr<Conn>> out;
  std::lock_guard lock(connsMu);
  for (auto& [ptr, weak] : conns) {
    if (auto c = weak.lock()) out.push_back(std::move(c));
  }
  return out;
}

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits at the last colon, and a bracketed host must end right before it: "[::1]:8080" gives
// "::1" and "8080", ":8080" an empty host, "a:b:1" has too many colons, and "[::1]" lacks a port
// because its last colon is inside the brackets.
sys::Result<HostPort> splitHostPort(const std::string& addr) {
  auto fail = [&](std::string_view why) {
    return sys::Errorf("address {}: {}", addr, why);
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  HostPort hp;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    if (close + 1 != colon) return fail("missing port in address");
    hp.host = addr.substr(1, close - 1);
  } else {
    hp.host = addr.substr(0, colon);
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  hp.port = addr.substr(colon + 1);
  return hp;
}

}  // namespace

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), options)) {}

// A Server destroyed before Shutdown finished shuts down with no grace: idle connections close and
// the rest are force-closed at once.
Server::~Server() {
  bool finished;
  {
    std::lock_guard lock(impl_->mu);
    finished = impl_->done;
  }
  if (!finished) (void)Shutdown(std::chrono::milliseconds(0));
}

sys::Status Server::Listen(const std::string& addr) {
  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    return sys::Errorf("listen tcp {}: {}: {}", addr, op, lowerFirst(ec.message()));
  };
  auto hp = splitHostPort(addr);
  if (!hp.ok()) return sys::Errorf("listen tcp {}: {}", addr, hp.error().Message());
  unsigned long port = 0;
  // An empty port stays 0, so the system picks one and Port reports it after Listen; trailing junk
  // or a value above 65535 is rejected.
  if (!hp->port.empty()) {
    char* end = nullptr;
    port = std::strtoul(hp->port.c_str(), &end, 10);
    if (*end != '\0' || port > 65535) {
      return sys::Errorf("listen tcp {}: address {}: invalid port", addr, hp->port);
    }
  }

  std::vector<tcp::endpoint> candidates;
  if (hp->host.empty()) {
    // Every interface: one IPv6 socket that also takes IPv4, else plain IPv4.
    candidates.emplace_back(asio::ip::address_v6::any(), port);
    candidates.emplace_back(asio::ip::address_v4::any(), port);
  } else {
    beast::error_code ec;
    auto ip = asio::ip::make_address(hp->host, ec);
    if (!ec) {
      candidates.emplace_back(ip, port);
    } else {
      tcp::resolver resolver(impl_->ioc);
      auto results = resolver.resolve(hp->host, hp->port, ec);
      if (ec) return sys::Errorf("listen tcp {}: lookup {}: {}", addr, hp->host, lowerFirst(ec.message()));
      for (const auto& e : results) {
        // IPv4 results go to the front and only the first candidate is kept, so a name with both
        // kinds binds one IPv4 address.
        if (e.endpoint().address().is_v4()) candidates.insert(candidates.begin(), e.endpoint());
        else candidates.push_back(e.endpoint());
      }
      if (candidates.empty()) return sys::Errorf("listen tcp {}: lookup {}: no such host", addr, hp->host);
      candidates.resize(1);
    }
  }

  std::lock_guard lock(impl_->mu);
  if (impl_->shuttingDown.load()) return kErrServerClosed;
  // A server listens on one address; a second Listen fails even before Serve.
  if (!impl_->acceptors.empty()) return sys::Errorf("listen tcp {}: server is already listening", addr);
  sys::Status last;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    bool wildcardV6 = hp->host.empty() && ep.address().is_v6();
    auto acc = std::make_unique<tcp::acceptor>(impl_->ioc);
    beast::error_code ec;
    acc->open(ep.protocol(), ec);
    if (ec) {
      last = fail("socket", ec);
      continue;
    }
    if (wildcardV6) acc->set_option(asio::ip::v6_only(false), ec);
    acc->set_option(asio::socket_base::reuse_address(true), ec);
    acc->bind(ep, ec);
    if (ec) {
      last = fail("bind", ec);
      // Address in use is final; only a missing IPv6 stack falls back to IPv4.
      if (!wildcardV6 || ec == asio::error::address_in_use) return last;
      continue;
    }
    acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    // Read from the bound socket, so port 0 yields the port actually chosen.
    impl_->port = acc->local_endpoint().port();
    impl_->acceptors.push_back(std::move(acc));
    return sys::Ok();
  }
  return last;
}

int Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

// Blocks the caller until Shutdown completes and then returns kErrServerClosed; it needs a prior
// Listen and may run only once.
sys::Status Server::Serve() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  if (s.shuttingDown.load()) return kErrServerClosed;
  if (s.acceptors.empty()) return sys::Error::New("http: Serve called before Listen");
  if (s.serving) return sys::Error::New("http: Serve called twice");
  s.serving = true;
  // Without the guard, ioc.run would return at once on a thread that found nothing pending.
  s.work.emplace(s.ioc.get_executor());
  for (auto& acc : s.acceptors) s.accept(*acc);
  int n = s.opt.ioThreads < 1 ? 1 : s.opt.ioThreads;
  for (int i = 0; i < n; ++i) {
    s.ioThreads.emplace_back([&s] { s.ioc.run(); });
  }
  // The wait releases mu, which the accept callbacks need.
  s.cv.wait(lock, [&] { return s.done; });
  return kErrServerClosed;
}

sys::Status Server::ListenAndServe(const std::string& addr) {
  if (auto st = Listen(addr); !st.ok()) return st;
  return Serve();
}

// Closes the acceptors and idle connections, gives busy ones until the deadline to finish their
// reply, force-closes the rest, then stops the I/O threads and wakes Serve; returns OK or a
// deadline error.
sys::Status Server::Shutdown(std::chrono::milliseconds deadline) {
  Impl& s = *impl_;
  auto until = Clock::now() + deadline;
  {
    std::lock_guard lock(s.mu);
    if (s.shuttingDown.exchange(true)) {
      // A second call only waits for the first one to finish.
    } else {
      beast::error_code ignored;
      for (auto& acc : s.acceptors) acc->close(ignored);
    }
  }
  for (auto& c : s.snapshotConns()) c->CloseIfIdle();

  sys::Status result;
  {
    std::unique_lock lock(s.connsMu);
    // The deadline runs from the call's start, so zero force-closes every connection still open
    // after the idle ones close.
    bool drained = s.connsCv.wait_until(lock, until, [&] { return s.conns.empty(); });
    if (!drained) result = sys::Error::New("context deadline exceeded");
  }
  if (!result.ok()) {
    // A handler still running keeps its worker; when it returns, runHandler sees kClosed and drops
    // the reply.
    for (auto& c : s.snapshotConns()) c->ForceClose();
  }

  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.mu);
    s.work.reset();
    s.ioc.stop();
    // Taken under mu, so a second Shutdown gets an empty list and joins nothing.
    threads.swap(s.ioThreads);
  }
  for (auto& t : threads) {
    // Shutdown called on an I/O thread cannot join itself, so that thread is detached.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  {
    std::lock_guard lock(s.mu);
    // Marks completion for the destructor and releases Serve's wait.
    s.done = true;
    s.cv.notify_all();
  }
  return result;
}

}  // namespace morvik::net
