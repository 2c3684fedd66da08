// A ResponseWriter that only counts body bytes, for benchmarks that call handlers directly.
#pragma once

#include <string_view>

#include "net/http.h"

namespace morvik::bench {

class NullWriter : public net::ResponseWriter {
 public:
  net::Header& header() override { return h_; }
  void WriteHeader(int s) override {
    if (!status_) status_ = s;
  }
  void Write(std::string_view d) override { bytes += d.size(); }
  int Status() const override { return status_; }
  size_t bytes = 0;

 private:
  net::Header h_;
  int status_ = 0;
};

}  // namespace morvik::bench
