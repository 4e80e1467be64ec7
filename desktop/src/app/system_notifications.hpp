#pragma once
// System notifications: a title and a body, shown without waiting for the system.
#include <string>

#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

// Any thread. A notification that cannot be handed on is dropped without a word.
void show_notification(Shell& shell, const std::string& title, const std::string& body);

}  // namespace pellakin::desktop
