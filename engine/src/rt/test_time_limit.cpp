#include "engine/src/rt/test_time_limit.hpp"

#include <cstdlib>

namespace pellakin::rt {

std::chrono::milliseconds test_time_limit(const char* name, std::chrono::milliseconds fallback) {
  if (const char* raw = std::getenv(name); raw && *raw) {
    char* end = nullptr;
    long long ms = std::strtoll(raw, &end, 10);
    if (end && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return fallback;
}

}  // namespace pellakin::rt
