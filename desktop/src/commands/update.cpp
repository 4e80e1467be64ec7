// The tray's update commands: the state, a check on request, the install.
#include "desktop/src/commands/bodies.hpp"

#include "desktop/src/app/app_context.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/update/update_check.hpp"
#include "desktop/src/update/update_install.hpp"

namespace pellakin::desktop {

Result<Json> update_status_command(const CommandInputs&) {
  return update::update_status_json(kVersion);
}

rt::Task<Result<Json>> update_check_command(CommandInputs in) {
  auto state = in.state<AppState>();
  auto http = state ? state->http : nullptr;
  auto checking = update::check_for_update(in.shell().main_thread_link(), &in.shell(), std::move(http), true);
  auto result = co_await std::move(checking);
  co_return update::check_reply(result);
}

Result<Json> update_install_command(const CommandInputs& in) {
  update::start_update_install(in.shell());
  return Json(nullptr);
}

}  // namespace pellakin::desktop
