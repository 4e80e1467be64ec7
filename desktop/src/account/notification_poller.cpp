#include "desktop/src/account/notification_poller.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "desktop/src/account/account_refresh.hpp"
#include "desktop/src/account/notification_state.hpp"
#include "desktop/src/account/project_list.hpp"
#include "desktop/src/account/session_lifecycle.hpp"
#include "desktop/src/agents/switch_on/agents_switch_on.hpp"
#include "desktop/src/app/app_events.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/capture/project_mention.hpp"
#include "desktop/src/account/sign_in.hpp"
#include "desktop/src/log/log.hpp"

namespace pellakin::desktop {
namespace {

constexpr uint64_t kWhoamiHourMs = 3'600'000;
constexpr uint64_t kWhoamiDayMs = 86'400'000;
constexpr int64_t kLongSessionMs = 2'592'000'000;  // 30 days
constexpr std::chrono::milliseconds kSignedOutSlice{60'000};

std::mutex g_poller_timing_mutex;
PollerTiming g_poller_timing;

PollerTiming poller_timing() {
  std::lock_guard lock(g_poller_timing_mutex);
  return g_poller_timing;
}

// The states a round reads and changes, taken from the shell once at start.
struct PollerStates {
  std::shared_ptr<AppState> app;
  std::shared_ptr<AccountState> account;
  std::shared_ptr<NotificationState> notices;
  std::shared_ptr<ProjectListState> projects;
  std::shared_ptr<UploadState> upload;
};

// Waits for the poller's wake-up, at most `limit` (none: until one comes).
rt::Task<void> wait_for_poller_wake(std::shared_ptr<AccountState> account,
                                    std::optional<std::chrono::milliseconds> limit) {
  for (;;) {
    const auto slice = limit.value_or(kSignedOutSlice);
    auto waiting = rt::run_blocking([account, slice] { return account->poller_wake.wait_for(slice); });
    auto woken = co_await std::move(waiting);
    if (limit || (woken && *woken)) co_return;
  }
}

// The session found gone (it expired): agents off and the unread state emptied; the account,
// the projects and the sign-in state are left alone.
void poller_session_gone(const std::shared_ptr<MainThreadLink>& link, Shell* shell, NotificationState& notices) {
  notices.unread = 0;
  {
    std::lock_guard lock(notices.mutex);
    notices.recent = NotificationCache{};
  }
  link->post([shell] {
    start_engine_disable(*shell);
    set_unread_count(*shell, 0);
    emit_to_tray_and_capture(*shell, "notifications-changed");
  });
}

// Every queued upload due at once, and the worker woken.
void service_came_back(UploadState& upload) {
  {
    std::lock_guard lock(upload.queue.mutex);
    for (auto& item : upload.queue.items)
      if (item.status == ItemStatus::queued) item.next_attempt_at = 0;
  }
  upload.wake.notify();
}

rt::Task<void> notifications_round(std::shared_ptr<MainThreadLink> link, Shell* shell, PollerStates states) {
  const auto& app = states.app;
  std::optional<std::string> cursor;
  {
    std::lock_guard lock(app->seen_mutex);
    cursor = app->seen.last_seen;
  }
  QueryPairs query = {{"limit", "20"}};
  if (cursor) query.emplace_back("since", *cursor);
  auto fetching = api_request_inner(app->service, "GET", "/notifications", std::move(query), std::nullopt, std::nullopt);
  auto answer = co_await std::move(fetching);
  if (!answer) {
    if (answer.error().status == 0) states.account->service_reachable = false;
    co_return;
  }
  if (!states.account->service_reachable.exchange(true)) service_came_back(*states.upload);
  auto page = parse_notification_page(*answer);
  states.notices->unread = page.unread;
  std::vector<Notif> fresh;
  {
    std::lock_guard lock(app->seen_mutex);
    fresh = take_in_page(app->seen, page.items);
    save_seen(app->data_dir, app->seen);
  }
  Groups groups;
  {
    std::lock_guard lock(app->settings_mutex);
    groups = app->settings.groups;
  }
  const bool changed = !fresh.empty();
  std::erase_if(fresh, [&](const Notif& item) { return !notification_wanted(groups, item.type); });
  link->post([shell, unread = page.unread, shown = std::move(fresh), changed] {
    set_unread_count(*shell, unread);
    for (const auto& item : shown)
      if (auto ok = shell->notify(item.title, item.body.value_or("")); !ok)
        log::warn(log::kCore, "notification failed: {}", ok.error());
    if (changed) emit_to_tray_and_capture(*shell, "notifications-changed");
  });
}

rt::Task<void> notification_poller(std::shared_ptr<MainThreadLink> link, Shell* shell, PollerStates states) {
  const auto& app = states.app;
  const auto& account = states.account;
  uint32_t round = 0;
  bool had_session = false;
  for (;;) {
    auto session = app->session->current_session();
    if (!session) {
      if (had_session) {
        had_session = false;
        poller_session_gone(link, shell, *states.notices);
      }
      auto sleeping = wait_for_poller_wake(account, std::nullopt);
      co_await std::move(sleeping);
      round = 0;
      continue;
    }
    had_session = true;
    if (auto again = app->session->current_session()) {
      if (whoami_due(account->known, account->last_whoami_ms, poller_now_ms(), again->expires_at)) {
        auto asking = rt::run_blocking([link, shell, app, account] {
          auto renewed = [link, shell] { link->post([shell] { emit_auth_changed(*shell); }); };
          auto answer = whoami_refresh(*app, *account, renewed);
          if (answer) check_runner_subject(*shell, *answer);
          return answer;
        });
        auto answer = co_await std::move(asking);
        if (answer && !*answer) log::info(log::kCore, "whoami failed: {}", answer->error().text());
      }
      if (round % 10 == 0) {
        auto listing = refresh_projects(app, states.projects);
        (void)co_await std::move(listing);
      }
      auto polling = notifications_round(link, shell, states);
      co_await std::move(polling);
    }
    ++round;
    auto pausing = wait_for_poller_wake(account, poller_timing().round);
    co_await std::move(pausing);
  }
}

}  // namespace

// test seam
void set_poller_timing(PollerTiming timing) {
  std::lock_guard lock(g_poller_timing_mutex);
  g_poller_timing = std::move(timing);
}

uint64_t poller_now_ms() {
  auto timing = poller_timing();
  return timing.now ? timing.now() : now_ms();
}

bool whoami_due(bool account_known, uint64_t last_ms, uint64_t now, std::string_view expires_at) {
  if (!account_known || last_ms == 0) return true;
  const uint64_t since = now > last_ms ? now - last_ms : 0;
  auto expiry = rfc3339_seconds(expires_at);
  const bool long_session = expiry && *expiry * 1000 - static_cast<int64_t>(now) > kLongSessionMs;
  return since >= (long_session ? kWhoamiDayMs : kWhoamiHourMs);
}

rt::Task<ServiceResult<std::vector<capture::ProjectPair>>> refresh_projects(std::shared_ptr<AppState> app,
                                                                           std::shared_ptr<ProjectListState> projects) {
  auto fetching = api_request_inner(app->service, "GET", "/projects", {{"limit", "200"}}, std::nullopt, std::nullopt);
  auto answer = co_await std::move(fetching);
  if (!answer) co_return std::unexpected(answer.error());
  std::vector<capture::ProjectPair> list;
  if (answer->is_array()) {
    for (const auto& project : *answer) {
      if (!project.is_object()) continue;
      if (auto status = project.find("status"); status != project.end() && *status == "archived") continue;
      if (auto pair = capture::project_pair(project)) list.push_back(std::move(*pair));
    }
  }
  std::lock_guard lock(projects->mutex);
  projects->list = list;
  projects->fetched_ms = poller_now_ms();
  co_return list;
}

void start_notification_poller(Shell& shell, std::shared_ptr<AppState> app) {
  auto& managed = shell.managed();
  PollerStates states{std::move(app), managed.get<AccountState>(), managed.get<NotificationState>(),
                      managed.get<ProjectListState>(), managed.get<UploadState>()};
  rt::spawn(notification_poller(shell.main_thread_link(), &shell, std::move(states)));
}

}  // namespace pellakin::desktop
