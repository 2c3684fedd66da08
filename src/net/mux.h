// ServeMux: routes a request to the handler of the longest matching pattern. Patterns are
// exact paths ("/api") or subtrees ending in '/' ("/api/"). The request path is cleaned
// first; a path that cleaning changes is redirected (301) to its clean form, query kept.
// Register patterns before serving; routing is safe from many threads at once.
// A ServeMux is a cheap handle: copies share one routing table, so `Handler h = mux;` works.
#pragma once

#include <memory>
#include <string>

#include "net/http.h"
#include "sys/error.h"

namespace morvik::net {

class ServeMux {
 public:
  ServeMux();

  // Fails for an empty pattern, one not starting with '/', or one already registered.
  sys::Status Handle(const std::string& pattern, Handler handler);

  void operator()(ResponseWriter& w, Request& r) const { ServeHTTP(w, r); }
  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  struct Table;
  std::shared_ptr<Table> table_;
};

// Go's cleanPath: "/" for "", a leading '/' added, path.Clean, a trailing slash kept.
std::string CleanRequestPath(std::string_view p);

}  // namespace morvik::net
