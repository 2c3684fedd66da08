// A TCP connect probe with a time-out, for "is something listening there?" questions.
#pragma once

#include <chrono>
#include <string>

namespace morvik::sys {

// True when a TCP connection to host:port opens within the time-out (it is closed at once).
bool CanConnect(const std::string& host, const std::string& port, std::chrono::milliseconds timeout);

}  // namespace morvik::sys
