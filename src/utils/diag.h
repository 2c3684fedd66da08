// The diagnostic log: one process-wide sink on standard output, one line per record,
// serialised by one mutex. A serve process logs; the menu turns it quiet.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace morvik::utils {

// Writes text exactly as given (no prefix, no newline added) unless quiet.
void DiagWrite(std::string_view text);

template <typename... Args>
void DiagPrintf(fmt::format_string<Args...> format, Args&&... args) {
  DiagWrite(fmt::format(format, std::forward<Args>(args)...));
}

void SetLogQuiet(bool quiet);

// The sink handed to loaders and services; may be empty (then nothing is logged).
using DiagSink = std::function<void(std::string_view)>;

// The process-wide sink as a DiagSink.
DiagSink ProcessDiagSink();

template <typename... Args>
void Diag(const DiagSink& sink, fmt::format_string<Args...> format, Args&&... args) {
  if (sink) sink(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace morvik::utils
