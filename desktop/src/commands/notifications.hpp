#pragma once
// The windows' commands of the account: recent notifications and opening one, the project
// list, and sign-out.
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop {

// The address a notification's link opens in the main window: a path of the service's own web
// application (same origin, a page the window may show); none for anything else.
std::optional<std::string> notification_link(std::string_view base, std::string_view href);

}  // namespace pellakin::desktop
