// Server: HTTP/1.1 with keep-alive on Boost.Asio/Beast. A few I/O threads read requests and
// write replies; every handler runs on a worker thread from a pool that grows on demand, so a
// handler that blocks for minutes never delays another request, and idle or slow clients
// hold no thread. Shutdown stops accepting, closes idle connections and waits for requests
// in progress up to a deadline. All public methods are safe to call from any thread except
// from inside a handler of the same server (Shutdown would wait for itself).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "net/http.h"
#include "sys/error.h"

namespace morvik::net {

// Serve's result after Shutdown: "http: Server closed".
extern const sys::Error kErrServerClosed;

struct ServerOptions {
  // The whole request header must arrive within this time of its first byte (and a new
  // connection must send that first byte within it too).
  std::chrono::milliseconds headerTimeout{30'000};
  // The body must arrive within this time of the header's end.
  std::chrono::milliseconds bodyTimeout{60'000};
  // A kept-alive connection waiting for its next request is closed after this time.
  std::chrono::milliseconds idleTimeout{120'000};
  // A client that does not take the reply within this time is dropped.
  std::chrono::milliseconds writeTimeout{120'000};
  size_t maxHeaderBytes = 1 << 20;
  size_t maxBodyBytes = 4 << 20;  // larger bodies are refused with 413
  int ioThreads = 2;
  int maxWorkers = 2048;  // beyond this, requests wait in a queue for a free worker
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Shuts down without grace if still serving. Handlers still running keep what they need
  // alive and finish on their own threads; their replies are dropped.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens: ":7888" (every interface, IPv6 and IPv4), "127.0.0.1:0", "[::1]:8080",
  // "0.0.0.0:9000", "localhost:7888". Errors read like "listen tcp :7888: bind: address
  // already in use".
  sys::Status Listen(const std::string& addr);
  // Port actually bound (useful after listening on port 0); 0 before Listen.
  int Port() const;
  // Serves until Shutdown; returns kErrServerClosed then. Listen must have succeeded.
  sys::Status Serve();
  // Listen, then Serve.
  sys::Status ListenAndServe(const std::string& addr);
  // Stops accepting, closes idle connections, waits for requests in progress. When the
  // deadline passes first: error "context deadline exceeded", and the remaining connections
  // are closed (their handlers still run to completion, their replies are dropped).
  sys::Status Shutdown(std::chrono::milliseconds deadline);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvik::net
