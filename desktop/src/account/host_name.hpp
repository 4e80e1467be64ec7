#pragma once
// This computer's name as the service shows it for its devices.
#include <string>
#include <string_view>

namespace pellakin::desktop {

// Control characters become spaces, words are joined by single spaces, the first 64 characters
// are kept and trimmed; "Desktop app" when nothing is left.
std::string clean_host_name(std::string_view name);
// The system's host name, cleaned.
std::string host_name();

}  // namespace pellakin::desktop
