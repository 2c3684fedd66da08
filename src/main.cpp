#include <cstdio>
#include <cstdlib>

#include "app/main.h"

int main(int argc, char** argv) {
  int rc = morvik::app::Main(argc, argv);
  // Background tasks (status scan, queue worker, session sweeper) end with the process; leaving
  // without running static destructors keeps them from touching torn-down globals meanwhile.
  std::fflush(nullptr);
  std::_Exit(rc);
}
