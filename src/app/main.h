// The command line: dispatches `serve`, `menu`, usage and version. Returns the exit
// status (0 for every orderly end; the flag parser may exit with 2 itself).
#pragma once

namespace morvik::app {

int Main(int argc, char** argv);

}  // namespace morvik::app
