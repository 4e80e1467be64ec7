#include "desktop/src/commands.hpp"

#include "desktop/src/main_window.hpp"

namespace pellakin::desktop {

Result<Json> invoke_dispatcher(Shell& shell, const std::string&, const std::string& command, const Json&) {
  if (command == "open_main") {
    show_main_window(shell);
    return Json(nullptr);
  }
  return std::unexpected("Unknown command " + command);
}

}  // namespace pellakin::desktop
