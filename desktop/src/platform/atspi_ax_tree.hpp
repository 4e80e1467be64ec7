#pragma once
// The accessibility tree on AT-SPI: the session's accessibility bus, its applications and their
// windows. Only the accessibility reader process builds it (accessibility_reader_mode.hpp); the
// program reaches it through that process (accessibility_reader.hpp).
#include <memory>

#include "desktop/src/platform/ax_tree.hpp"

namespace pellakin::desktop::platform {

std::unique_ptr<AxTree> make_atspi_ax_tree();

}  // namespace pellakin::desktop::platform
