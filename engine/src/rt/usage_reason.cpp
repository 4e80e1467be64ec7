#include "engine/src/rt/usage_reason.hpp"

#include <fmt/format.h>

namespace pellakin::rt {

std::string unexpected_word(std::string_view word) {
  return fmt::format("{}: {}", word.starts_with('-') ? "Unknown option" : "Unexpected word", word);
}

std::unexpected<std::string> usage_refusal(std::string_view usage, std::string_view why) {
  std::string text(usage);
  text += '\n';
  text += why;
  return std::unexpected(std::move(text));
}

std::optional<std::string_view> usage_reason(std::string_view error, std::string_view usage) {
  if (!error.starts_with(usage) || error.size() <= usage.size() + 1 || error[usage.size()] != '\n') return std::nullopt;
  return error.substr(usage.size() + 1);
}

}  // namespace pellakin::rt
