/*
 * Routes a request to one handler by its path. Handle checks a pattern and, under the table's
 * write lock, stores it in the exact map. When the pattern ends in '/', it also lists a pointer to
 * the stored handler among the subtrees, longest first. ServeHTTP redirects a non-CONNECT request
 * whose path CleanRequestPath changes. It then, under a read lock, tries an exact match, a
 * redirect from "/x" to a registered "/x/", and the first matching subtree, and calls the handler
 * after releasing the lock.
 */
#include "net/mux.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "sys/path.h"

namespace morvik::net {

// Subtree entries point into exact; unordered_map nodes stay put on rehash, so those pointers
// survive later registrations.
struct ServeMux::Table {
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, Handler> exact;  // every pattern, as written
  // Subtree patterns, longest first, so the first prefix match is the most specific.
  std::vector<std::pair<std::string, Handler*>> subtrees;
};

ServeMux::ServeMux() : table_(std::make_shared<Table>()) {}

sys::Status ServeMux::Handle(const std::string& pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    return sys::Errorf("http: invalid pattern {:?}", pattern);
  }
  if (!handler) return sys::Errorf("http: nil handler for {}", pattern);
  std::unique_lock lock(table_->mu);
  auto [it, inserted] = table_->exact.emplace(pattern, std::move(handler));
  // An existing pattern is never replaced by a second registration.
  if (!inserted) return sys::Errorf("http: multiple registrations for {}", pattern);
  if (pattern.back() == '/') {
    auto& subs = table_->subtrees;
    subs.emplace_back(pattern, &it->second);
    // Longest first: with "/api/" and "/api/v1/" registered, "/api/v1/x" reaches "/api/v1/" before
    // "/api/".
    std::stable_sort(subs.begin(), subs.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }
  return sys::Ok();
}

std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string withSlash = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = sys::CleanPath(withSlash);
  if (withSlash.back() == '/' && np != "/") {
    // Restores the trailing slash that cleaning removed: "/a/" cleans to "/a", and since the input
    // is exactly that plus '/', it is reused; both branches give the cleaned path plus '/'.
    if (withSlash.size() == np.size() + 1 && withSlash.starts_with(np)) {
      np = withSlash;
    } else {
      np += '/';
    }
  }
  return np;
}

namespace {
void movedTo(ResponseWriter& w, Request& r, const std::string& path) {
  std::string location = URLPathEscape(path);
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  Redirect(w, r, location, 301);
}
}  // namespace

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.method != "CONNECT") {
    std::string clean = CleanRequestPath(r.path);
    if (clean != r.path) {
      movedTo(w, r, clean);
      return;
    }
  }
  const Handler* found = nullptr;
  bool addSlash = false;
  {
    std::shared_lock lock(table_->mu);
    if (auto it = table_->exact.find(r.path); it != table_->exact.end()) {
      found = &it->second;
    } else if (!r.path.empty() && r.path.back() != '/' &&
               table_->exact.count(r.path + "/") != 0) {
      // "/x" when only the subtree "/x/" exists: send the client to the subtree.
      addSlash = true;
    } else {
      for (const auto& [prefix, handler] : table_->subtrees) {
        if (r.path.starts_with(prefix)) {
          found = handler;
          break;
        }
      }
    }
  }
  // Handlers are never removed, so the pointer stays valid without the lock.
  if (addSlash) {
    movedTo(w, r, r.path + "/");
  } else if (found != nullptr) {
    (*found)(w, r);
  } else {
    NotFound(w, r);
  }
}

}  // namespace morvik::net
