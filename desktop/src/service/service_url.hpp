#pragma once
// The product service's base address: the built-in one, or CORVESSA_SERVICE_URL (https, or http
// only to the loopback host) for a test or staging service.
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"

namespace pellakin::desktop {

// The product service's built-in base address (a build setting).
inline constexpr const char* kServiceUrlText = "https://app.corvessa.com";

// `override_text` is the environment's value, when set. An override that is not an acceptable
// address is refused.
Result<std::string> service_base_url(const std::optional<std::string>& override_text);
// Reads CORVESSA_SERVICE_URL; an override in use is logged at warn.
Result<std::string> service_base_url_from_environment();

// The base joined with an absolute path (its own path, query and fragment go); the base itself
// when it is no address.
std::string join_path(const std::string& base, std::string_view path);
// The base joined with "/dashboard".
std::string dashboard_url(const std::string& base);

}  // namespace pellakin::desktop
