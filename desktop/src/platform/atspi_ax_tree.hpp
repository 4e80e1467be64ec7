#pragma once
// The accessibility tree of a tutorial recording's watcher on AT-SPI: the session's accessibility
// bus, its applications and their windows. One watcher thread owns it; AT-SPI runs on a main
// context of that thread's own, so the GTK shell's loop never sees its messages.
#include <memory>

#include "desktop/src/video/capture/ax.hpp"

namespace pellakin::desktop::platform {

// Call on the thread that will use the tree.
std::unique_ptr<video::capture::AxTree> make_atspi_ax_tree();

}  // namespace pellakin::desktop::platform
