#include "base/process/proc_stat.hpp"

#include "base/text/whole_integer.hpp"

namespace pellakin::process {
namespace {

std::string_view next_field(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  auto end = rest.find(' ');
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return field;
}

// The n-th field after the command name (1: the state); the name may itself hold ") ".
std::string_view stat_field(std::string_view stat, int n) {
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return {};
  std::string_view rest = stat.substr(close + 1);
  std::string_view field;
  for (int at = 1; at <= n; ++at) {
    field = next_field(rest);
    if (field.empty()) return {};
  }
  return field;
}

}  // namespace

std::optional<ProcessLinks> links_from_stat(uint32_t pid, std::string_view stat) {
  auto parent = text::parse_digits<uint32_t>(stat_field(stat, 2));
  auto group = text::parse_digits<uint32_t>(stat_field(stat, 3));
  if (!parent || !group) return std::nullopt;
  return ProcessLinks{pid, *parent, *group};
}

std::optional<uint32_t> parent_pid_from_stat(std::string_view stat) {
  auto links = links_from_stat(0, stat);
  return links ? std::optional(links->parent) : std::nullopt;
}

std::optional<uint32_t> session_from_stat(std::string_view stat) {
  return text::parse_digits<uint32_t>(stat_field(stat, 4));
}

std::optional<char> state_from_stat(std::string_view stat) {
  const auto state = stat_field(stat, 1);
  if (state.size() != 1) return std::nullopt;
  return state.front();
}

std::optional<std::string_view> name_from_stat(std::string_view stat) {
  const auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  return stat.substr(open + 1, close - open - 1);
}

std::optional<uint64_t> start_ticks_from_stat(std::string_view stat) {
  return text::parse_digits<uint64_t>(stat_field(stat, 20));
}

}  // namespace pellakin::process
