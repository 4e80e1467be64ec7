#include "desktop/src/commands/registry.hpp"

#include "desktop/src/commands/notifications.hpp"
#include "desktop/src/commands/account.hpp"
#include "desktop/src/commands/app.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/commands/capture.hpp"
#include "desktop/src/tray/computer_indicator.hpp"
#include "desktop/src/commands/deploy.hpp"
#include "desktop/src/commands/dev_sites.hpp"
#include "desktop/src/account/sign_in.hpp"
#include "desktop/src/window/main_window.hpp"
#include "desktop/src/commands/time.hpp"
#include "desktop/src/commands/time_day.hpp"
#include "desktop/src/commands/time_focus.hpp"
#include "desktop/src/commands/time_permissions.hpp"
#include "desktop/src/commands/update.hpp"
#include "desktop/src/commands/video_capture.hpp"
#include "desktop/src/commands/video_recording.hpp"
#include "desktop/src/commands/video.hpp"
#include "desktop/src/commands/video_editing.hpp"
#include "desktop/src/commands/video_render.hpp"
#include "desktop/src/commands/voice_clone.hpp"
#include "desktop/src/commands/voice.hpp"
#include "desktop/src/commands/voice_notes.hpp"

namespace pellakin::desktop {

std::shared_ptr<const CommandHub> make_command_hub() {
  auto hub = std::make_shared<CommandHub>();
  hub->add("open_main", [](const CommandInputs& in) -> Result<Json> {
    show_main_window(in.shell());
    return Json(nullptr);
  });
  hub->add("start_sign_in", [](const CommandInputs& in) -> Result<Json> {
    if (auto ok = start_sign_in(in.shell(), *in.state<AppState>()); !ok) return std::unexpected(ok.error());
    return Json(nullptr);
  });
  add_account_commands(*hub);
  add_account_window_commands(*hub);
  add_app_commands(*hub);
  add_capture_commands(*hub);
  add_video_capture_commands(*hub);
  add_video_capture_recording_commands(*hub);
  add_voice_commands(*hub);
  voice::add_voice_note_commands(*hub);
  add_update_commands(*hub);
  add_time_commands(*hub);
  add_dev_sites_commands(*hub);
  add_deploy_commands(*hub);
  add_computer_indicator_commands(*hub);
  add_day_commands(*hub);
  add_focus_commands(*hub);
  add_permission_commands(*hub);
  add_video_commands(*hub);
  add_video_render_commands(*hub);
  add_video_editing_commands(*hub);
  add_voice_clone_commands(*hub);
  return hub;
}

bool invoke_dispatcher(const CommandHub& hub, Shell& shell, InvokeCall call) {
  return hub.dispatch(shell, std::move(call));
}

}  // namespace pellakin::desktop
