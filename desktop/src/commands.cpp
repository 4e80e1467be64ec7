#include "desktop/src/commands.hpp"

#include "desktop/src/account/notification_commands.hpp"
#include "desktop/src/account_commands.hpp"
#include "desktop/src/app_commands.hpp"
#include "desktop/src/app_state.hpp"
#include "desktop/src/capture_commands.hpp"
#include "desktop/src/computer_indicator.hpp"
#include "desktop/src/deploy_commands.hpp"
#include "desktop/src/dev_sites_commands.hpp"
#include "desktop/src/auth/sign_in.hpp"
#include "desktop/src/main_window.hpp"
#include "desktop/src/time_commands.hpp"
#include "desktop/src/timecmds/day_commands.hpp"
#include "desktop/src/timecmds/focus_commands.hpp"
#include "desktop/src/timecmds/permission_commands.hpp"
#include "desktop/src/update_commands.hpp"
#include "desktop/src/video_capture_commands.hpp"
#include "desktop/src/video_commands.hpp"
#include "desktop/src/video_render_command.hpp"
#include "desktop/src/voice_clone_commands.hpp"
#include "desktop/src/voice_commands.hpp"
#include "desktop/src/voicecmds/voice_note_commands.hpp"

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
  add_voice_commands(*hub);
  voice::add_voice_note_commands(*hub);
  add_update_commands(*hub);
  add_time_commands(*hub);
  add_dev_sites_commands(*hub);
  add_deploy_commands(*hub);
  add_computer_indicator_commands(*hub);
  timecmds::add_day_commands(*hub);
  timecmds::add_focus_commands(*hub);
  timecmds::add_permission_commands(*hub);
  add_video_commands(*hub);
  add_video_render_commands(*hub);
  add_voice_clone_commands(*hub);
  return hub;
}

bool invoke_dispatcher(const CommandHub& hub, Shell& shell, InvokeCall call) {
  return hub.dispatch(shell, std::move(call));
}

}  // namespace pellakin::desktop
