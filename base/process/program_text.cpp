#include "base/process/program_text.hpp"

#include <fmt/core.h>

namespace pellakin::process {
namespace {

std::optional<std::string> problem(std::string_view value, std::size_t counted) {
  if (value.find('\0') != std::string_view::npos) return std::string("must not contain a NUL character");
  if (counted > max_argument_bytes)
    return fmt::format("is longer than one program argument can be (at most {} bytes)", max_argument_bytes);
  return std::nullopt;
}

Status named(std::string_view field, std::optional<std::string> why) {
  if (why) return failf("{} {}", field, *why);
  return {};
}

}  // namespace

std::optional<std::string> argument_problem(std::string_view value) { return problem(value, value.size()); }

Status check_argument_text(std::string_view field, std::string_view value) {
  return named(field, argument_problem(value));
}

Status check_environment_text(std::string_view field, std::string_view name, std::string_view value) {
  return named(field, problem(value, name.size() + 1 + value.size()));
}

}  // namespace pellakin::process
