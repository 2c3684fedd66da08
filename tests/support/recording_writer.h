// An in-memory ResponseWriter for calling handlers directly in tests, and a request builder.
#pragma once

#include <string>

#include "net/http.h"

namespace morvik::testing {

class RecordingWriter : public net::ResponseWriter {
 public:
  net::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) {
      status_ = status;
      sent_ = header_;
    }
  }
  void Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    body += data;
  }
  int Status() const override { return status_; }
  // Headers as they were when the status was written.
  const net::Header& sent() const { return sent_; }

  std::string body;

 private:
  net::Header header_;
  net::Header sent_;
  int status_ = 0;
};

// A request as the server would hand it over: path decoded, rawPath as given.
inline net::Request MakeRequest(std::string method, std::string rawPath, std::string body = "",
                                std::string remoteAddr = "127.0.0.1:50000") {
  net::Request r;
  r.method = std::move(method);
  size_t q = rawPath.find('?');
  if (q != std::string::npos) {
    r.rawQuery = rawPath.substr(q + 1);
    rawPath.resize(q);
  }
  r.target = rawPath + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  r.rawPath = rawPath;
  auto decoded = net::PathUnescape(rawPath);
  r.path = decoded ? *decoded : rawPath;
  r.body = std::move(body);
  r.remoteAddr = std::move(remoteAddr);
  r.host = "localhost:7888";
  r.header.Set("Host", r.host);
  return r;
}

}  // namespace morvik::testing
