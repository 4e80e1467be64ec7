#pragma once
// Host names the user lists for the engine's extra sites: one host or "*.host", nothing else.
#include <string>
#include <string_view>
#include <variant>

namespace pellakin::desktop::runner {

enum class HostProblem { empty, scheme, path, port, address, wildcard, too_long, bad_label, single_label };

// The trimmed, lower-cased host (with its "*." when given), or what is wrong with it.
std::variant<std::string, HostProblem> check_site_host(std::string_view text);

}  // namespace pellakin::desktop::runner
