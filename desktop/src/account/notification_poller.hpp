#pragma once
// The account poller: while a session exists, one round a minute fetches new notifications and
// shows the wanted ones, renews the account when due and keeps the project list fresh; while
// none exists it sleeps until a sign-in wakes it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/rt/runtime.hpp"
#include "desktop/src/capture/project_mention.hpp"
#include "desktop/src/platform/shell.hpp"
#include "desktop/src/service/service_client.hpp"

namespace pellakin::desktop {

struct AppState;
struct ProjectListState;

// The pause between rounds and the wall clock; tests shorten the one and move the other.
struct PollerTiming {
  std::chrono::milliseconds round{60000};
  std::function<uint64_t()> now;  // ms since 1970; the system clock when empty
};
void set_poller_timing(PollerTiming timing);
uint64_t poller_now_ms();

// Whether whoami is due: the account unconfirmed, never asked, or asked longer ago than an hour
// (a day while the session has more than 30 days left).
bool whoami_due(bool account_known, uint64_t last_ms, uint64_t now_ms, std::string_view expires_at);

// GET /projects: the list without archived projects, stored in the cache; the cache is left as
// it was on an error.
rt::Task<ServiceResult<std::vector<capture::ProjectPair>>> refresh_projects(std::shared_ptr<AppState> app,
                                                                           std::shared_ptr<ProjectListState> projects);

// Started once at setup, after the account side's states are managed; runs for the life of the
// process.
void start_notification_poller(Shell& shell, std::shared_ptr<AppState> app);

}  // namespace pellakin::desktop
