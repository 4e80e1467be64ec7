#pragma once
// What may load in the main window: its navigation handler decides before a navigation begins,
// its page-load handler reacts to the pages that do load.
#include <string>

#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

// Main thread, before every top-level navigation; `source` is the page that asked. Addresses of
// the application's own scheme never load.
bool navigation_handler(Shell& shell, const std::string& url, const std::string& source);

// Main thread, when a top-level page starts or finishes loading; `base` is the service's address.
void page_load_handler(Shell& shell, const std::string& base, const std::string& url, PageLoad event);

}  // namespace pellakin::desktop
