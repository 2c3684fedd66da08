/*
 * Lexical path text operations in the style of Go's path/filepath. CleanPath does the real work of
 * collapsing repeated slashes and "." and ".." elements, and JoinPath, DirPath and AbsPath all
 * pass their result through it. Only Getwd, AbsPath and ExecutablePath touch the system, through
 * getcwd and the /proc/self/exe link.
 */
#include "sys/path.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace morvik::sys {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      // A ".." removes the last kept name. With nothing to remove, it is kept for a relative path
      // and dropped for a rooted one, because "/.." is "/". For example, "../a/../.." becomes
      // "../..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
    } else {
      parts.push_back(elem);
    }
    // When the last element has no slash after it, j equals p.size(), so i passes the end and the
    // loop stops.
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined.empty() ? "" : CleanPath(joined);
}

std::string DirPath(std::string_view p) {
  size_t slash = p.rfind('/');
  // Keeping the slash means "/a" yields "/" rather than an empty string. A name with no slash
  // yields an empty view, which CleanPath turns into ".".
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
  return CleanPath(dir);
}

std::string BasePath(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string ExtPath(std::string_view p) {
  // The scan stops at the last slash, so a dot in a directory name yields no extension: "a.d/b"
  // gives "".
  for (size_t i = p.size(); i > 0; --i) {
    if (p[i - 1] == '/') break;
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool IsAbsPath(std::string_view p) { return !p.empty() && p[0] == '/'; }

Result<std::string> Getwd() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Errorf("getwd: {}", std::strerror(errno));
  return std::string(buf);
}

Result<std::string> AbsPath(std::string_view p) {
  if (IsAbsPath(p)) return CleanPath(p);
  auto wd = Getwd();
  if (!wd) return wd.error();
  return JoinPath({*wd, p});
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  // The text readlink writes is not terminated, so the returned length alone bounds the string.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Error::New("cannot find executable path");
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace morvik::sys
