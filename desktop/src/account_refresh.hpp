#pragma once
// Who the service says is signed in: the account id ("{business}:{user}") kept in the local
// state and confirmed for the current session.
#include <memory>
#include <string>

#include "desktop/src/app_state.hpp"
#include "desktop/src/service/service_client.hpp"

namespace pellakin::desktop {

// GET /whoami; on an answer naming the account, that account in place (state.json written when
// it changed) and confirmed. Blocks.
ServiceResult<std::string> whoami_refresh(AppState& app);

// At start with a stored session: one refresh on the blocking pool, a failure logged.
void spawn_account_check(std::shared_ptr<AppState> app);

}  // namespace pellakin::desktop
