#include "engine/src/rt/usage_reason.hpp"

#include <fmt/format.h>

namespace pellakin::rt {

std::string unexpected_word(std::string_view word) {
  return fmt::format("{}: {}", word.starts_with('-') ? "Unknown option" : "Unexpected word", word);
}

}  // namespace pellakin::rt
