#include "app/entry.h"

#include <cstdio>

namespace app {

int run_main(int, char**) {
  std::puts("quillmere");
  return 0;
}

}  // namespace app
