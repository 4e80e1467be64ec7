#pragma once
// The product's shell: GTK 3 windows with WebKitGTK web views, GApplication for the single
// running instance on the session bus.
#include <memory>

#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

std::unique_ptr<Shell> make_gtk_shell();

}  // namespace pellakin::desktop
