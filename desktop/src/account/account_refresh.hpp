#pragma once
// Who the service says is signed in: the account id ("{business}:{user}") kept in the local
// state and confirmed for the current session, and the session's renewed expiry.
#include <functional>
#include <memory>
#include <string>

#include "desktop/src/app/app_state.hpp"
#include "desktop/src/service/service_client.hpp"

namespace pellakin::desktop {

// GET /whoami; on an answer naming the account: the time noted, a renewed expiry saved for the
// session that asked (then `renewed` runs), and that account in place (state.json written when
// it changed) and confirmed. Blocks.
ServiceResult<std::string> whoami_refresh(AppState& app, AccountState& account,
                                          const std::function<void()>& renewed = {});

}  // namespace pellakin::desktop
