/*
 * Looks up compiled-in files by a linear scan of the table until the entry whose path is null.
 */
#include "sys/embedded.h"

namespace morvik::sys {

std::optional<std::string_view> EmbeddedRead(std::string_view path) {
  for (const EmbeddedFile* f = embedded_detail::kFiles; f->path != nullptr; ++f) {
    if (path == f->path) return std::string_view(reinterpret_cast<const char*>(f->data), f->size);
  }
  return std::nullopt;
}

std::vector<std::string> EmbeddedList(std::string_view root) {
  std::vector<std::string> out;
  std::string prefix = std::string(root) + "/";
  for (const EmbeddedFile* f = embedded_detail::kFiles; f->path != nullptr; ++f) {
    std::string_view p = f->path;
    // The trailing slash in prefix stops root "templates" from matching "templates2/...". Results
    // follow table order.
    if (p.substr(0, prefix.size()) == prefix) out.emplace_back(p.substr(prefix.size()));
  }
  return out;  // generator emits sorted paths per root
}

}  // namespace morvik::sys
