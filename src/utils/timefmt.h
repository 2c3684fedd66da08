// Time texts as the API and the log write them: RFC 3339 with whole seconds, in UTC or in
// the process's local zone, and Go's Duration.String().
#pragma once

#include <chrono>
#include <string>

namespace morvik::utils {

std::string FormatRFC3339UTC(std::chrono::system_clock::time_point t);
std::string FormatRFC3339Local(std::chrono::system_clock::time_point t);
// RFC 3339 with up to 9 fraction digits, trailing zeros dropped (UTC).
std::string FormatRFC3339NanoUTC(std::chrono::system_clock::time_point t);
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace morvik::utils
