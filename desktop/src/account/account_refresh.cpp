#include "desktop/src/account/account_refresh.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "desktop/src/account/notification_poller.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/store/state_files.hpp"

namespace pellakin::desktop {
namespace {

std::optional<std::string> whoami_text(const Json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

ServiceResult<std::string> whoami_refresh(AppState& app, AccountState& account,
                                          const std::function<void()>& renewed) {
  const auto session = app.session->current_session();
  const uint64_t sign_outs = app.session->sign_outs();
  auto answer = api_request_blocking(*app.service, "GET", "/whoami", {}, std::nullopt, std::nullopt, std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  const Json& v = *answer;
  std::optional<std::string> business, user;
  if (v.is_object()) {
    business = whoami_text(v, "business_id");
    if (auto u = v.find("user"); u != v.end() && u->is_object()) user = whoami_text(*u, "id");
    if (!user) user = whoami_text(v, "acting_user_id");
  }
  if (!business || business->empty() || !user || user->empty())
    return std::unexpected(ServiceError{std::nullopt, "bad_whoami", "Unexpected answer from Corvessa", 0});
  std::optional<std::string> expiry;
  if (auto t = v.find("token"); t != v.end() && t->is_object())
    if (auto at = whoami_text(*t, "expires_at"); at && rfc3339_seconds(*at)) expiry = at;
  const auto account_id = fmt::format("{}:{}", *business, *user);
  account.last_whoami_ms = poller_now_ms();
  if (expiry && session) {
    auto stored = app.session->read_session();
    if (stored && stored->token == session->token && stored->expires_at != *expiry) {
      // A sign-out since the request began stands: the renewal is not saved over it.
      if (auto saved = app.session->save_session(Stored{session->token, *expiry}, sign_outs); !saved) {
        if (saved.error() != kSignedOutMeanwhile) log::warn(log::kCore, "token renewal not saved: {}", saved.error());
      } else if (renewed) {
        renewed();
      }
    }
  }
  // Only for the session that asked: a sign-out or a new sign-in meanwhile wins.
  auto now_session = app.session->current_session();
  if (!now_session || !session || now_session->token != session->token) return account_id;
  bool changed = false;
  {
    std::lock_guard lock(account.mutex);
    changed = account.id != account_id;
    account.id = account_id;
  }
  if (changed)
    if (auto saved = save_state_file(app.data_dir / "state.json", app.install_id, account_id); !saved)
      log::warn(log::kCore, "state save failed: {}", saved.error());
  account.known = true;
  return account_id;
}

}  // namespace pellakin::desktop
