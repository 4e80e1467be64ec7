#pragma once
// What the runner knows of the claude program on this computer: installed, signed in, and
// whether its version is recent enough to take the service's runs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json/json.hpp"

namespace pellakin::runner {

struct ClaudeState {
  bool installed = false;
  bool signed_in = false;
  std::optional<std::string> version;  // "major.minor.patch"
  bool version_ok = false;             // at least 2.1.314
  bool operator==(const ClaudeState&) const = default;
};

using VersionTriple = std::tuple<uint64_t, uint64_t, uint64_t>;

// The first run of digits and dots whose first three parts are decimal numbers of 64 bits.
std::optional<VersionTriple> parse_version_triple(std::string_view text);
ClaudeState claude_state(bool installed, bool signed_in, const std::optional<std::string>& version_line);

// {"installed","signed_in","version","version_ok"}.
Json claude_state_json(const ClaudeState& state);

}  // namespace pellakin::runner
