#pragma once
// What every shell does with a call from a page and with a named event to one: the permission
// check first, the shell's own event commands, then the application's handler.
#include <string>

#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

// `page_url` is the calling page's address at the moment of the call.
void route_page_call(Shell& shell, const ShellIdentity& config, const ShellHandlers& handlers,
                     const std::string& window, const std::string& page_url, const std::string& command, Json args,
                     ReplyChannel reply);

// Named events reach only a page whose window may listen for them there.
bool page_hears_events(const ShellIdentity& config, const std::string& window, const std::string& page_url);

// "{name} is not available yet."
std::string not_available_yet(const std::string& name);

}  // namespace pellakin::desktop
