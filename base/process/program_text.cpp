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

Status check_program_total(std::string_view whose, std::string_view command, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  // Each text with the NUL that ends it, an entry as "NAME=value".
  std::size_t total = command.size() + 1;
  for (const auto& a : args) total += a.size() + 1;
  for (const auto& [name, value] : env) total += name.size() + value.size() + 2;
  if (total <= max_program_bytes) return {};
  return failf("{} command, arguments and environment are longer than a program can be started with (at most {} "
               "bytes together, these are {})",
               whose, max_program_bytes, total);
}

}  // namespace pellakin::process
