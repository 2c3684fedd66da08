// The command line: dispatches `serve`, `menu`, usage and version. Returns the exit
// status: 0 for every orderly end, 2 for a flag error.
#pragma once

#include <string>
#include <vector>

namespace morvik::app {

int Main(int argc, char** argv);
int runServeCommand(const std::vector<std::string>& args);
int runMenuCommand(const std::vector<std::string>& args);
// "9000" -> ":9000"; anything with a colon unchanged; blank -> the current listen address.
std::string normalizeListenAddr(const std::string& text);

}  // namespace morvik::app
