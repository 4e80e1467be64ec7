#pragma once
// Who is signed in, for the features bound to one account (the user's own voice).
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "desktop/src/app/app_state.hpp"

namespace pellakin::desktop {

// The account id of the local state; while a session is current only once the account has been
// confirmed since sign-in.
std::optional<std::string> stored_user_id(AppState& app, AccountState& account);
// A current session and a non-empty stored account id.
std::optional<std::string> signed_in_user_id(AppState& app, AccountState& account);
// signed_in_user_id, or "Sign in to the Desktop app first.".
Result<std::string> require_signed_in_user(AppState& app, AccountState& account);

}  // namespace pellakin::desktop
