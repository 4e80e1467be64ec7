// Host modes whose subsystems are not built yet answer so on standard error with code 2.
#include <cstdio>

#include "engine/src/entry/modes.hpp"

namespace pellakin::entry {
namespace {
int not_built(const char* mode) {
  std::fprintf(stderr, "pellakin: `%s` is not built yet\n", mode);
  return 2;
}
}  // namespace

int runner_main(const Args&) { return not_built("runner"); }

}  // namespace pellakin::entry
