#include "desktop/src/account/signed_in_user.hpp"

namespace pellakin::desktop {

std::optional<std::string> stored_user_id(AppState& app, AccountState& account) {
  return current_account(app, account);
}

std::optional<std::string> signed_in_user_id(AppState& app, AccountState& account) {
  if (!app.session->current_session()) return std::nullopt;
  auto id = stored_user_id(app, account);
  if (!id || id->empty()) return std::nullopt;
  return id;
}

Result<std::string> require_signed_in_user(AppState& app, AccountState& account) {
  auto id = signed_in_user_id(app, account);
  if (!id) return fail("Sign in to the Desktop app first.");
  return *id;
}

}  // namespace pellakin::desktop
