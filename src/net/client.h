// Client: an HTTP client on libcurl with a whole-request time-out (connect, send, wait for
// and read the reply, redirects included) and redirect following. Each call uses its own
// transfer, so one Client may be used from many threads at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "net/http.h"
#include "sys/error.h"

namespace morvik::net {

// Identity of a request that ran out of time; the message names method and URL.
extern const sys::Error kErrClientTimeout;

struct ClientResponse {
  int status = 0;
  Header header;     // of the final reply, after redirects
  std::string body;
  std::string url;   // final URL, after redirects
};

struct ClientOptions {
  std::chrono::milliseconds timeout{0};  // whole request; 0 = no limit
  bool followRedirects = true;
  int maxRedirects = 10;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Errors read like `Get "http://127.0.0.1:1/": dial tcp 127.0.0.1:1: connect: connection
  // refused`; a time-out is identifiable with Is(err, kErrClientTimeout). Any status the
  // server answers with (404, 500, ...) is a response, not an error.
  sys::Result<ClientResponse> Do(std::string_view method, const std::string& url,
                                 const Header& headers = {}, std::string_view body = {}) const;
  sys::Result<ClientResponse> Get(const std::string& url) const { return Do("GET", url); }

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

}  // namespace morvik::net
