#include "desktop/src/commands/app.hpp"

#include "desktop/src/app/app_context.hpp"
#include "desktop/src/account/sign_in.hpp"
#include "desktop/src/window/quick_capture_window.hpp"

namespace pellakin::desktop {

void add_app_commands(CommandHub& hub) {
  hub.add("app_info", [](const CommandInputs& in) -> Result<Json> {
    Json info = Json::object();
    info["version"] = kVersion;
    info["hotkey"] = "Ctrl+Alt+Space";
    info["hotkey_ok"] = in.state<AppState>()->hotkey_ok.load();
    return info;
  });
  hub.add("auth_status", [](const CommandInputs& in) -> Result<Json> {
    return auth_status_json(*in.state<AppState>());
  });
  hub.add("open_capture", [](const CommandInputs& in) -> Result<Json> {
    open_quick_capture(in.shell());
    return Json(nullptr);
  });
  hub.add("close_capture", [](const CommandInputs& in) -> Result<Json> {
    if (in.shell().has_window("capture")) in.shell().destroy_window("capture");
    return Json(nullptr);
  });
}

}  // namespace pellakin::desktop
