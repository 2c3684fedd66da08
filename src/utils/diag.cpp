#include "utils/diag.h"

#include <unistd.h>

#include <mutex>

namespace morvik::utils {
namespace {
std::mutex gLogMu;
bool gQuiet = false;
}  // namespace

void DiagWrite(std::string_view text) {
  std::lock_guard lock(gLogMu);
  if (gQuiet) return;
  // One write(2) per record keeps lines whole even next to other writers of the fd.
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n <= 0) return;  // a failed log write is ignored
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void SetLogQuiet(bool quiet) {
  std::lock_guard lock(gLogMu);
  gQuiet = quiet;
}

DiagSink ProcessDiagSink() {
  return [](std::string_view line) { DiagWrite(line); };
}

}  // namespace morvik::utils
