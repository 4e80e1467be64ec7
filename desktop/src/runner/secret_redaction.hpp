#pragma once
// What the engine prints goes to the application's log: tokens are taken out first.
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::desktop::runner {

// Every occurrence of a known secret, and the value after "Bearer ", becomes "[redacted]".
std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace pellakin::desktop::runner
