#pragma once
// The Quick capture panel: a small floating window over the local capture page. Main thread.
#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

// Shows and focuses the open panel as it is, or makes a fresh one (and notes when, so a focus
// loss right after the opening does not close it).
void open_quick_capture(Shell& shell);

}  // namespace pellakin::desktop
