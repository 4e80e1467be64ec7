#include "desktop/src/commands/update.hpp"

#include "desktop/src/app/app_context.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/update/update_check.hpp"
#include "desktop/src/update/update_install.hpp"

namespace pellakin::desktop {

void add_update_commands(CommandHub& hub) {
  hub.add("update_status", [](const CommandInputs&) -> Result<Json> { return update::update_status_json(kVersion); });
  hub.add_async("update_check", [](CommandInputs in) -> rt::Task<Result<Json>> {
    auto state = in.state<AppState>();
    auto http = state ? state->http : nullptr;
    auto checking = update::check_for_update(in.shell().main_thread_link(), &in.shell(), std::move(http), true);
    auto result = co_await std::move(checking);
    co_return update::check_reply(result);
  });
  hub.add("update_install", [](const CommandInputs& in) -> Result<Json> {
    update::start_update_install(in.shell());
    return Json(nullptr);
  });
}

}  // namespace pellakin::desktop
