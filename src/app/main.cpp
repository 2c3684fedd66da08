#include "app/main.h"

#include <cstdio>

namespace morvik::app {

int Main(int, char**) {
  std::puts("v1.0.0");
  return 0;
}

}  // namespace morvik::app
