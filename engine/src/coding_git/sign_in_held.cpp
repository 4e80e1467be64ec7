#include "engine/src/coding_git/sign_in_held.hpp"

#include <fmt/format.h>

#include "base/text/first_names.hpp"

namespace pellakin::coding_git {

namespace {

constexpr std::size_t kMostAddressesNamed = 3;

// The run writes the output: only a host's own characters make it into the engine's sentence.
bool host_text(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == ':' || c == '[' || c == ']'))
      return false;
  return true;
}

}  // namespace

std::optional<std::string> sign_in_address_of(std::string_view output) {
  for (std::string_view asked : {"could not read Username for '", "could not read Password for '"}) {
    const auto at = output.find(asked);
    if (at == std::string_view::npos) continue;
    std::string_view rest = output.substr(at + asked.size());
    rest = rest.substr(0, rest.find('\''));
    const auto scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos) continue;
    const std::string_view scheme = rest.substr(0, scheme_end);
    if (scheme != "https" && scheme != "http") continue;
    std::string_view host = rest.substr(scheme_end + 3);
    host = host.substr(0, host.find('/'));
    if (const auto user = host.rfind('@'); user != std::string_view::npos) host.remove_prefix(user + 1);
    if (host_text(host)) return fmt::format("{}://{}", scheme, host);
  }
  return std::nullopt;
}

std::optional<std::string> sign_in_held_note(const std::vector<run::ToolEntry>& entries) {
  text::FirstNames named{kMostAddressesNamed};
  for (const auto& e : entries)
    if (e.kind == run::ToolEntry::Kind::output)
      if (auto address = sign_in_address_of(e.text)) named.add(*address);
  if (named.names.empty()) return std::nullopt;
  return fmt::format(
      "This run's git could not sign in to {}: the sandbox keeps your stored git credentials from runs, so its own "
      "push, fetch or pull there did not happen; the app's Push and Fetch sign in with them.",
      named.text());
}

}  // namespace pellakin::coding_git
