#pragma once
// The local pages as the build embedded them (made from desktop/pages at build time).
#include "desktop/src/platform/page_table.hpp"

namespace pellakin::desktop {

PageTable embedded_pages();

}  // namespace pellakin::desktop
