/*
 * Formats times and durations as text. Each RFC 3339 function floors the instant to whole seconds
 * and splits it into calendar fields with gmtime_r or localtime_r. It then hands those fields to
 * one shared formatter, together with a zone offset and an optional fraction. Durations are
 * written separately, choosing a unit by size.
 */
#include "utils/timefmt.h"

#include <fmt/format.h>

#include <ctime>

namespace morvik::utils {
namespace {

// An offsetSec of -18000 gives "-05:00" and 19800 gives "+05:30". Leftover seconds of the offset
// are dropped, and an offset of exactly zero is written "Z".
std::string formatTm(const std::tm& tm, long offsetSec, std::string_view fraction) {
  std::string zone;
  if (offsetSec == 0) {
    zone = "Z";
  } else {
    char sign = offsetSec < 0 ? '-' : '+';
    long a = offsetSec < 0 ? -offsetSec : offsetSec;
    zone = fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction, zone);
}

}  // namespace

std::string FormatRFC3339UTC(std::chrono::system_clock::time_point t) {
  // Flooring before the conversion keeps an instant before the epoch in the second it belongs to.
  std::time_t s = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&s, &tm);
  return formatTm(tm, 0, "");
}

std::string FormatRFC3339Local(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&s, &tm);
  // tm_gmtoff is the offset east of UTC that localtime_r filled in for that instant, so the zone
  // follows daylight saving.
  return formatTm(tm, tm.tm_gmtoff, "");
}

std::string FormatRFC3339NanoUTC(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t s = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&s, &tm);
  std::string frac;
  // A remainder of 250 ms gives ".250000000", which is trimmed to ".25". A whole second gets no
  // fraction and no dot.
  if (ns > 0) {
    frac = fmt::format(".{:09}", ns);
    while (frac.back() == '0') frac.pop_back();
  }
  return formatTm(tm, 0, frac);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
  auto trimFrac = [](uint64_t whole, uint64_t frac, int digits) {
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? fmt::format("{}", whole) : fmt::format("{}.{}", whole, f);
  };
  // Units switch at 1000 ns, 1 ms and 1 s, so 1500 gives "1.5µs". From one second on, hours and
  // minutes lead once reached: 90 s gives "1m30s" and 3600 s gives "1h0m0s".
  if (u < 1000) return sign + fmt::format("{}ns", u);
  if (u < 1000000) return sign + trimFrac(u / 1000, u % 1000, 3) + "µs";
  if (u < 1000000000) return sign + trimFrac(u / 1000000, u % 1000000, 6) + "ms";
  uint64_t totalSec = u / 1000000000;
  uint64_t fracNs = u % 1000000000;
  uint64_t h = totalSec / 3600, m = (totalSec % 3600) / 60, s = totalSec % 60;
  std::string out = sign;
  if (h > 0) out += fmt::format("{}h", h);
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  out += trimFrac(s, fracNs, 9) + "s";
  return out;
}

}  // namespace morvik::utils
