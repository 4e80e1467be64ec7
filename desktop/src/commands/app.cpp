// The hub's small reads of the application's state and its window actions for the local pages:
// the version and shortcut, the sign-in state, closing the Quick capture window.
#include "desktop/src/commands/bodies.hpp"

#include "desktop/src/app/app_context.hpp"
#include "desktop/src/account/sign_in.hpp"
#include "desktop/src/account/sign_in_state.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/runner/engine_supervisor.hpp"
#include "desktop/src/window/main_window.hpp"
#include "desktop/src/window/quick_capture_window.hpp"

namespace pellakin::desktop {

Result<Json> app_info_command(const CommandInputs& in) {
  Json info = Json::object();
  info["version"] = kVersion;
  // The version of the engine that answers, once it said it; else the one shipped with this build.
  std::string engine = kEngineVersion;
  if (auto supervisor = in.state<runner::EngineSupervisor>())
    if (auto running = supervisor->engine_status_snapshot().engine_version) engine = std::move(*running);
  info["engine_version"] = engine;
  info["hotkey"] = "Ctrl+Alt+Space";
  info["hotkey_ok"] = in.state<AppState>()->hotkey_ok.load();
  return info;
}

Result<Json> auth_status_command(const CommandInputs& in) {
  return auth_status_json(*in.state<AppState>(), *in.state<SignInState>());
}

Result<Json> open_main_command(const CommandInputs& in) {
  show_main_window(in.shell());
  return Json(nullptr);
}

Result<Json> start_sign_in_command(const CommandInputs& in) {
  if (auto ok = start_sign_in(in.shell(), *in.state<AppState>(), *in.state<SignInState>()); !ok)
    return std::unexpected(ok.error());
  return Json(nullptr);
}

Result<Json> open_capture_command(const CommandInputs& in) {
  open_quick_capture(in.shell());
  return Json(nullptr);
}

Result<Json> close_capture_command(const CommandInputs& in) {
  if (in.shell().has_window("capture")) in.shell().destroy_window("capture");
  return Json(nullptr);
}

}  // namespace pellakin::desktop
