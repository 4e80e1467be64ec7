#include "desktop/src/account/sign_in.hpp"

#include <chrono>

#include "base/rt/runtime.hpp"
#include "desktop/src/account/account_state.hpp"
#include "desktop/src/account/session_lifecycle.hpp"
#include "desktop/src/account/sign_in_state.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/window/external_links.hpp"
#include "desktop/src/account/host_name.hpp"
#include "desktop/src/links/url_parts.hpp"
#include "desktop/src/window/load_watchdog.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/account/video_device.hpp"
#include "desktop/src/app/app_events.hpp"
#include "desktop/src/tracker/service_sync/time_state.hpp"
#include "desktop/src/tracker/service_sync/time_sync.hpp"
#include "desktop/src/window/main_window.hpp"
#include "desktop/src/runner/engine_supervisor.hpp"
#include "desktop/src/service/service_url.hpp"
#include "base/core/clock.hpp"

namespace pellakin::desktop {
namespace {

// What the token request came to: the session, or the text the user sees.
Result<Stored> read_token_answer(const std::expected<http::HttpResponse, http::HttpFailure>& answer) {
  if (!answer || answer->status == 0) return std::unexpected("Couldn't reach Corvessa. Check your connection and try again.");
  const long status = answer->status;
  if (status == 200 || status == 201) {
    auto body = json::parse(answer->body);
    if (body && body->is_object()) {
      auto text_of = [&](const char* key) {
        auto it = body->find(key);
        return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      Stored stored{text_of("token"), text_of("expires_at")};
      if (!stored.token.empty() && !stored.expires_at.empty()) return stored;
    }
    return std::unexpected("The server's answer was incomplete.");
  }
  if (status == 400) return std::unexpected("That sign-in expired or was already used. Try again.");
  if (status == 404) return std::unexpected("Desktop sign-in isn't enabled for this account.");
  if (status == 429) return std::unexpected("Too many attempts. Wait a few minutes and try again.");
  return std::unexpected(fmt::format("Sign-in failed (server answered {}).", status));
}

// Blocking: the request and the keychain. The session, or the failure's text (kSignedOutMeanwhile
// when a sign-out began after `sign_outs`, the store's count when the exchange began).
Result<Stored> exchange_and_store(AppState& app, const std::string& code, const std::string& verifier,
                                  uint64_t sign_outs) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = service_base(app.base_url) + "/api/desktop/token";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::write(Json{{"code", code}, {"verifier", verifier}, {"install_id", app.install_id}});
  auto stored = read_token_answer(app.http->exchange(request));
  if (!stored) return stored;
  // The store's own error already reads "couldn't save to the keychain: ...".
  if (auto saved = app.session->save_session(*stored, sign_outs); !saved) return std::unexpected(saved.error());
  return stored;
}

rt::Task<void> token_exchange(std::shared_ptr<MainThreadLink> main, Shell* shell, std::shared_ptr<AppState> app,
                              std::string code, std::string verifier, uint64_t sign_outs) {
  auto work = [app, supervisor = shell->managed().get<runner::EngineSupervisor>(), code = std::move(code),
               verifier = std::move(verifier), sign_outs] {
    auto stored = exchange_and_store(*app, code, verifier, sign_outs);
    // A runner credential left from an earlier account is dropped unless an engine runs on it
    // (here: the control lock and the keychain must not hold the main thread).
    if (stored && supervisor) supervisor->drop_stale_credential();
    return stored;
  };
  auto exchanging = rt::run_blocking(std::move(work));
  auto outcome = co_await std::move(exchanging);
  main->post([shell, app, outcome = std::move(outcome)] {
    auto& states = shell->managed();
    auto sign_in = states.get<SignInState>();
    if (!outcome && outcome.error() == kSignedOutMeanwhile) {
      // The user signed out while the code was traded: the sign-out stands, with nothing to say.
      log::info(log::kCore, "sign-in dropped: signed out while it was under way");
      return;
    }
    if (!outcome) {
      sign_in_failed(*shell, *sign_in, outcome.error());
      return;
    }
    log::info(log::kCore, "signed in");
    set_auth_error(*sign_in, std::nullopt);
    auto account = states.get<AccountState>();
    account->known = false;
    account->last_whoami_ms = 0;
    reset_seen(*app);
    account->service_reachable = true;
    emit_auth_changed(*shell);
    // The days the service has are the earlier account's: this one gets them all now.
    if (auto time = states.get<tracker::TimeState>()) {
      tracker::start_time_sync_afresh(*time);
      emit_to_tray_and_capture(*shell, "time-changed");
    }
    states.get<UploadState>()->wake.notify();
    account->poller_wake.notify();
    spawn_register_device(app);
    // Web data an earlier sign-out left would sign the window in as before, and its removal at
    // the next start would take this session's web sign-in with it.
    forget_site_data_left(*shell, app, [shell, base = app->base_url] {
      if (!shell->has_window(kMainLabel)) return;
      auto dashboard = dashboard_url(base);
      arm_load_watchdog(*shell, dashboard);
      (void)shell->navigate(kMainLabel, dashboard);
    });
  });
}

}  // namespace

uint64_t now_ms() { return static_cast<uint64_t>(now_unix_ms()); }

std::string sign_in_address(const std::string& base, const std::string& challenge, const std::string& state,
                            const std::string& install_id, const std::string& device) {
  std::string page = join_path(base, "/connect/desktop");
  return fmt::format("{}?challenge={}&state={}&install_id={}&device={}", page, form_encode(challenge),
                     form_encode(state), form_encode(install_id), form_encode(device));
}

Status start_sign_in(Shell& shell, AppState& app, SignInState& sign_in) {
  const uint64_t started = now_ms();
  auto verifier = random_url_token(32);
  if (!verifier) return std::unexpected(verifier.error());
  auto state = random_url_token(16);
  if (!state) return std::unexpected(state.error());
  const std::string challenge = pkce_challenge(*verifier);
  {
    std::lock_guard lock(sign_in.mutex);
    sign_in.pending = PendingSignIn{*state, *verifier, started};
  }
  auto address = sign_in_address(app.base_url, challenge, *state, app.install_id, host_name());
  set_auth_error(sign_in, std::nullopt);
  // The page waits for the browser's sign-in: one that never opens must say so there.
  if (auto opened = open_in_browser(shell, address); !opened)
    sign_in_failed(shell, sign_in,
                   fmt::format("The browser could not be opened for the sign-in ({}). Set a default web browser, "
                               "then try again.",
                               opened.error()));
  return {};
}

Json auth_status_json(AppState& app, SignInState& sign_in) {
  auto session = app.session ? app.session->current_session() : std::nullopt;
  std::optional<std::string> error;
  {
    std::lock_guard lock(sign_in.error_mutex);
    error = sign_in.error;
  }
  Json status = Json::object();
  status["signed_in"] = session.has_value();
  status["expires_at"] = session ? Json(session->expires_at) : Json(nullptr);
  status["error"] = error ? Json(*error) : Json(nullptr);
  return status;
}

void set_auth_error(SignInState& sign_in, std::optional<std::string> text) {
  std::lock_guard lock(sign_in.error_mutex);
  sign_in.error = std::move(text);
}

void sign_in_failed(Shell& shell, SignInState& sign_in, const std::string& text) {
  log::info(log::kCore, "sign-in failed");
  set_auth_error(sign_in, text);
  emit_auth_changed(shell);
}

void spawn_token_exchange(Shell& shell, std::shared_ptr<AppState> app, std::string code, std::string verifier) {
  const uint64_t sign_outs = app->session->sign_outs();
  rt::spawn(token_exchange(shell.main_thread_link(), &shell, std::move(app), std::move(code), std::move(verifier),
                           sign_outs));
}

}  // namespace pellakin::desktop
