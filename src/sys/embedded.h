// Files compiled into the executable: the built-in templates ("templates/...") and the
// web client bundles ("desktop/...", "mobile/..."). Read-only, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvik::sys {

struct EmbeddedFile {
  const char* path;  // "root/relative/path"
  const unsigned char* data;
  size_t size;
};

namespace embedded_detail {
extern const EmbeddedFile kFiles[];  // ends with a {nullptr, nullptr, 0} entry
}

// The bytes of one embedded file, e.g. EmbeddedRead("templates/x/config.json").
std::optional<std::string_view> EmbeddedRead(std::string_view path);

// Paths (relative to the root) of every embedded file under root, sorted.
std::vector<std::string> EmbeddedList(std::string_view root);

}  // namespace morvik::sys
