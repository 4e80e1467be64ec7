#include "desktop/src/account/session_lifecycle.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/core/random.hpp"
#include "base/fs/files.hpp"

#include "desktop/src/account/account_state.hpp"
#include "desktop/src/account/notification_state.hpp"
#include "desktop/src/account/project_list.hpp"
#include "desktop/src/account/sign_in.hpp"
#include "desktop/src/account/sign_in_state.hpp"
#include "desktop/src/agents/switch_on/agents_switch_on.hpp"
#include "desktop/src/app/app_events.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/app/system_notifications.hpp"
#include "desktop/src/platform/keychain.hpp"
#include "desktop/src/tray/indicator_state.hpp"
#include "desktop/src/links/url_parts.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/runner/engine_supervisor.hpp"
#include "desktop/src/store/load_or_default.hpp"
#include "desktop/src/tracker/service_sync/focus_sync.hpp"
#include "desktop/src/tracker/service_sync/time_state.hpp"
#include "desktop/src/service/service_url.hpp"
#include "desktop/src/window/load_watchdog.hpp"
#include "desktop/src/window/main_window.hpp"

namespace pellakin::desktop {
namespace {

constexpr std::chrono::milliseconds kTokenRevokeLimit{4000};

// Why a sign-out holds only until quit: the disk's and the keychain's refusals in the user's words.
std::string sign_out_not_kept_text(const std::string& mark_error, const std::string& keychain_error) {
  const std::string disk = disk_failure_words(mark_error);
  const std::string keyring =
      keychain_error == kKeyringLocked ? "the keyring is locked" : "the keyring did not remove the sign-in";
  return fmt::format(
      "You are signed out until Corvessa quits, but its next start would sign you in again: {} and {}. Make room on "
      "the disk or unlock the keyring; once Corvessa has started again, sign out again.",
      disk, keyring);
}

void forget_account_caches(NotificationState& notices, ProjectListState& projects) {
  {
    std::lock_guard lock(notices.mutex);
    notices.recent = NotificationCache{};
  }
  std::lock_guard lock(projects.mutex);
  projects.list.clear();
  projects.fetched_ms = 0;
}

// The service's site in the web views: the web app in the main window signs in with a web
// session of its own (its cookie), which goes with the desktop's.
constexpr std::chrono::seconds kSiteDataLimit{10};
constexpr const char* kSiteDataMark = "web_signed_out";

std::string service_host(const std::string& base) {
  const auto origin = http_origin(base);
  return origin ? origin->host : "";
}

// Why the service's site data stays, in the user's words. `signed_in`: a session is current, so
// the data is an earlier session's. `unmarked`: why no mark was written, so no later start retries.
std::string site_data_kept_text(const std::string& reason, bool signed_in, const std::optional<std::string>& unmarked) {
  const char* lead = signed_in ? "Corvessa's main window may still be signed in to the service as it was before your "
                                 "last sign-out"
                               : "You are signed out of Corvessa, but its main window may still be signed in to the "
                                 "service";
  const std::string after =
      unmarked ? fmt::format("Corvessa could not note it to remove it at its next start ({}): sign out again to "
                             "remove it.",
                             disk_failure_words(*unmarked))
               : std::string("Corvessa removes it when it starts again.");
  return fmt::format("{}: the window's web data could not be removed ({}). {}", lead, reason, after);
}

constexpr const char* kSiteDataSilent = "the web views did not answer within 10 s";
static_assert(kSiteDataLimit == std::chrono::seconds(10));

void tell_site_data_kept(Shell& shell, const std::string& reason, bool signed_in,
                         const std::optional<std::string>& unmarked) {
  show_notification(shell, "Sign-out not complete", site_data_kept_text(reason, signed_in, unmarked));
}

bool signed_in_now(const AppState& app) { return app.session && app.session->current_session().has_value(); }

// The mark holds the host, then a line naming the sign-out that wrote it: a removal that ends late
// takes away only the mark it was started for, never one a later sign-out wrote meanwhile. The
// mark is written on a sign-out's task and removed on the main thread.
std::mutex site_data_mark_mutex;

std::string new_mark_text(const std::string& host) { return host + "\n" + random_hex(8); }
std::string marked_host(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

Status write_site_data_mark(const std::filesystem::path& mark, const std::string& text) {
  std::lock_guard lock(site_data_mark_mutex);
  return write_file_atomic(mark, text);
}

void remove_site_data_mark(const std::filesystem::path& mark, const std::string& text) {
  std::lock_guard lock(site_data_mark_mutex);
  auto now = fs::read_regular_file(mark);
  if (!now || !*now || **now != text) return;
  std::error_code ec;
  std::filesystem::remove(mark, ec);
  if (ec) log::warn(log::kCore, "sign-out: could not remove {}: {}", mark.string(), ec.message());
}

// Main thread: the site's data is forgotten, and the mark goes once that holds if it still reads
// `text`.
void forget_marked_site(Shell& shell, const std::filesystem::path& mark, const std::string& host,
                        const std::string& text, std::function<void(Status)> then) {
  shell.forget_site_data(host, [mark, host, text, then = std::move(then)](Status forgotten) {
    if (forgotten) {
      remove_site_data_mark(mark, text);
    } else {
      log::warn(log::kCore, "sign-out: the web data of {} stays until the next start: {}", host, forgotten.error());
    }
    then(std::move(forgotten));
  });
}

// Main thread only: a removal's answer and the wait's end race; the user hears of the first, and
// the main windows held meanwhile are shown then.
struct SiteDataRace {
  std::shared_ptr<AppState> app;
  std::function<void()> then;
  bool settled = false;

  void begin() { ++app->site_data_leaving; }
  void settle() {
    if (std::exchange(settled, true)) return;
    --app->site_data_leaving;
    if (then) then();
    if (app->site_data_leaving == 0)
      for (auto& show : std::exchange(app->after_site_data, {})) show();
  }
};

// The web views forget the service's site, then the main window shows the service as a
// signed-out visitor sees it. Ends once the data is gone or the removal failed, at most after
// kSiteDataLimit; a mark beside the program's state holds the host until then, so a quit before it
// is done is made good at the next start.
rt::Task<void> leave_signed_in_pages(Shell& shell, std::shared_ptr<MainThreadLink> link, std::shared_ptr<AppState> app) {
  const std::string host = service_host(app->base_url);
  if (host.empty()) co_return;
  const auto mark = app->data_dir / kSiteDataMark;
  const std::string text = new_mark_text(host);
  std::optional<std::string> unmarked;
  if (auto marked = write_site_data_mark(mark, text); !marked) {
    log::warn(log::kCore, "sign-out: could not note the web data to remove ({}): {}", mark.string(), marked.error());
    unmarked = marked.error();
  }
  auto outcome = std::make_shared<std::promise<void>>();
  auto forgotten = outcome->get_future();
  auto race = std::make_shared<SiteDataRace>(SiteDataRace{app, nullptr});
  const bool posted = link->post([&shell, mark, host, text, outcome, race, unmarked, base = app->base_url] {
    race->begin();
    forget_marked_site(shell, mark, host, text, [&shell, outcome, race, unmarked, base](Status done) {
      if (!race->settled && !done) tell_site_data_kept(shell, done.error(), false, unmarked);
      if (shell.has_window(kMainLabel)) {
        const std::string dashboard = dashboard_url(base);
        arm_load_watchdog(shell, dashboard);
        (void)shell.navigate(kMainLabel, dashboard);
      }
      race->settle();
      outcome->set_value();
    });
  });
  if (!posted) co_return;
  // A web view that never answers must not hold the sign-out: its mark stays for the next start.
  auto waiting = rt::run_blocking([forgotten = std::move(forgotten)]() mutable {
    return forgotten.wait_for(kSiteDataLimit) == std::future_status::ready;
  });
  if (auto answered = co_await std::move(waiting); answered && *answered) co_return;
  log::warn(log::kCore, "sign-out: the web views did not forget the service's site within {} s",
            kSiteDataLimit.count());
  link->post([&shell, race, unmarked] {
    if (!race->settled) tell_site_data_kept(shell, kSiteDataSilent, false, unmarked);
    race->settle();
  });
}

// A web view that never answers must not keep the main window from opening.
rt::Task<void> settle_site_data_at_most(std::shared_ptr<MainThreadLink> link, Shell& shell,
                                        std::shared_ptr<SiteDataRace> race) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(kSiteDataLimit);
  co_await timer.async_wait(boost::asio::use_awaitable);
  link->post([&shell, race] {
    if (race->settled) return;
    log::warn(log::kCore, "the web views did not forget the service's site in time");
    tell_site_data_kept(shell, kSiteDataSilent, signed_in_now(*race->app), std::nullopt);
    race->settle();
  });
}

}  // namespace

void forget_site_data_left(Shell& shell, std::shared_ptr<AppState> app, std::function<void()> then) {
  const auto mark = app->data_dir / kSiteDataMark;
  auto noted = fs::read_regular_file(mark);
  if (!noted || !*noted) {
    if (!noted) log::warn(log::kCore, "sign-out: {} unreadable: {}", mark.string(), noted.error());
    then();
    return;
  }
  // An earlier version's mark holds the host alone.
  const std::string& text = **noted;
  std::string host = marked_host(text);
  if (host.empty()) host = service_host(app->base_url);
  auto race = std::make_shared<SiteDataRace>(SiteDataRace{app, std::move(then)});
  race->begin();
  rt::spawn(settle_site_data_at_most(shell.main_thread_link(), shell, race));
  forget_marked_site(shell, mark, host, text, [&shell, app, race](Status done) {
    if (!race->settled && !done) tell_site_data_kept(shell, done.error(), signed_in_now(*app), std::nullopt);
    race->settle();
  });
}

void emit_auth_changed(Shell& shell) {
  auto app = shell.managed().get<AppState>();
  auto sign_in = shell.managed().get<SignInState>();
  if (!app || !sign_in) return;
  Json status = auth_status_json(*app, *sign_in);
  for (const char* label : {"tray", "capture"})
    if (shell.has_window(label)) shell.emit_to_window(label, "auth-changed", status);
}

std::pair<std::string, std::string> tray_texts(const std::optional<std::string>& label, uint32_t unread) {
  if (label) {
    std::string_view rest = *label;
    static constexpr std::string_view kDot = "\xE2\x97\x8F ";  // "● "
    while (rest.starts_with(kDot)) rest.remove_prefix(kDot.size());
    return {fmt::format("Corvessa - {}", rest), *label};
  }
  if (unread > 0) return {fmt::format("Corvessa - {} unread", unread), std::to_string(unread)};
  return {"Corvessa", ""};
}

void set_unread_count(Shell& shell, uint32_t unread) {
  if (auto notices = shell.managed().get<NotificationState>()) notices->unread = unread;
  std::optional<std::string> label;
  if (auto indicator = shell.managed().get<IndicatorState>()) {
    std::lock_guard lock(indicator->mutex);
    label = indicator->label;
  }
  auto [tooltip, title] = tray_texts(label, unread);
  shell.set_tray_tooltip(tooltip);
  shell.set_tray_title(title);
}

void refresh_tray_texts(Shell& shell) {
  auto notices = shell.managed().get<NotificationState>();
  set_unread_count(shell, notices ? notices->unread.load() : 0);
}

void save_seen(const std::filesystem::path& data_dir, const Seen& seen) {
  if (auto ok = write_file_atomic(data_dir / "seen.json", json::write_pretty(seen_json(seen))); !ok)
    log::error(log::kCore, "seen save failed: {}", ok.error());
}

void reset_seen(AppState& app) {
  save_seen(app.data_dir, Seen{});
  std::lock_guard lock(app.seen_mutex);
  app.seen = Seen{};
}

void forget_ended_session(AccountState& account, SignInState& sign_in, NotificationState& notices,
                          ProjectListState& projects) {
  account.known = false;
  set_auth_error(sign_in, std::string(kSessionEndedText));
  notices.unread = 0;
  forget_account_caches(notices, projects);
}

void session_ended(Shell& shell) {
  start_engine_disable(shell);
  set_unread_count(shell, 0);
  emit_auth_changed(shell);
  emit_to_tray_and_capture(shell, "notifications-changed");
  emit_to_tray_and_capture(shell, "time-changed");
}

rt::Task<void> sign_out(Shell& shell, std::shared_ptr<AppState> app) {
  // The shell may be gone when the revoke comes back: window work goes through its link.
  auto link = shell.main_thread_link();
  auto account = shell.managed().get<AccountState>();
  auto sign_in = shell.managed().get<SignInState>();
  auto notices = shell.managed().get<NotificationState>();
  auto projects = shell.managed().get<ProjectListState>();
  auto time = shell.managed().get<tracker::TimeState>();
  // From here a sign-in under way (its code still being traded) records nothing.
  app->session->begin_sign_out();
  if (app->session->current_session()) {
    // The request's own time limit is the race with the 4 s timer: a slow service is left behind.
    auto revoking = api_request(app->service, "POST", "/token/revoke", {}, Json::object(), std::nullopt, kTokenRevokeLimit);
    auto revoked = co_await std::move(revoking);
    if (!revoked) {
      if (revoked.error().timed_out)
        log::warn(log::kCore, "sign-out: server token revoke timed out; signing out locally");
      else
        log::warn(log::kCore, "sign-out: server token revoke failed ({}); signing out locally", revoked.error().text());
    }
  }
  // Cleared before: a sign-out nothing could keep says so in its place.
  set_auth_error(*sign_in, std::nullopt);
  app->session->clear_session([link, &shell, sign_in](const std::string& mark_error, const std::string& keychain_error) {
    const std::string text = sign_out_not_kept_text(mark_error, keychain_error);
    set_auth_error(*sign_in, text);
    link->post([&shell, text] {
      show_notification(shell, "Sign-out not kept", text);
      emit_auth_changed(shell);
    });
  });
  account->known = false;
  {
    std::lock_guard lock(sign_in->mutex);
    sign_in->pending.reset();
  }
  reset_seen(*app);
  forget_account_caches(*notices, *projects);
  if (time) tracker::forget_service_focus(time->focus);
  notices->unread = 0;
  link->post([&shell] { session_ended(shell); });
  auto leaving = leave_signed_in_pages(shell, link, app);
  co_await std::move(leaving);
}

}  // namespace pellakin::desktop
