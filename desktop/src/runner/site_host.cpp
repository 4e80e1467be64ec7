#include "desktop/src/runner/site_host.hpp"

#include <algorithm>
#include <vector>

#include "base/text/utf8.hpp"

namespace pellakin::desktop::runner {
namespace {

bool site_label_ok(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::ranges::all_of(label, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

std::variant<std::string, HostProblem> check_site_host(std::string_view text) {
  const std::string host = text::ascii_lower(text::trim(text));
  if (host.empty()) return HostProblem::empty;
  if (host.find("://") != std::string::npos) return HostProblem::scheme;
  if (host.find_first_of("/?#\\") != std::string::npos) return HostProblem::path;
  if (host.find_first_of("[]") != std::string::npos) return HostProblem::address;
  if (auto colons = std::ranges::count(host, ':'); colons > 0) return colons == 1 ? HostProblem::port : HostProblem::address;
  const bool wildcard = host.starts_with("*.");
  std::string_view rest = host;
  if (wildcard) rest.remove_prefix(2);
  if (rest.find('*') != std::string_view::npos) return HostProblem::wildcard;
  if (rest.size() > 253) return HostProblem::too_long;  // bytes, not characters
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    auto dot = rest.find('.', start);
    labels.push_back(rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!std::ranges::all_of(labels, site_label_ok)) return HostProblem::bad_label;
  if (labels.size() < 2) return wildcard ? HostProblem::wildcard : HostProblem::single_label;
  std::string_view last = labels.back();
  if (std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; }) || last.starts_with("0x"))
    return HostProblem::address;
  return host;
}

}  // namespace pellakin::desktop::runner
