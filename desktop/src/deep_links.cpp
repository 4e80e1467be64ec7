#include "desktop/src/deep_links.hpp"

#include "desktop/src/log.hpp"

namespace pellakin::desktop {

// Sign-in callbacks and the recording link are handled here once the account lands; until then
// every link is ignored.
void handle_deep_link(Shell&, const std::string&) {
  log::info("corvessa_desktop_lib::core", "deep link: ignored (not a connect callback)");
}

}  // namespace pellakin::desktop
