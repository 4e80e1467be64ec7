#include "desktop/src/account/signed_in_user.hpp"

namespace pellakin::desktop {

std::optional<std::string> stored_user_id(AppState& app) { return current_account(app); }

std::optional<std::string> signed_in_user_id(AppState& app) {
  if (!app.session->current_session()) return std::nullopt;
  auto id = stored_user_id(app);
  if (!id || id->empty()) return std::nullopt;
  return id;
}

Result<std::string> require_signed_in_user(AppState& app) {
  auto id = signed_in_user_id(app);
  if (!id) return fail("Sign in to the Desktop app first.");
  return *id;
}

}  // namespace pellakin::desktop
