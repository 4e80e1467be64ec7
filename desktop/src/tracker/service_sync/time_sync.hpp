#pragma once
// The daily time sync: one long-lived task that, when kicked or when a retry falls due, sends
// the service the local days whose totals changed since it last took them.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "desktop/src/service/service_client.hpp"
#include "desktop/src/time/timemath.hpp"
#include "desktop/src/tracker/sync.hpp"

namespace pellakin::desktop::tracker {

struct TimeState;

enum class SyncOutcome { idle, retry, not_found, stopped };

struct SyncFailure {
  SyncOutcome outcome = SyncOutcome::stopped;
  std::string message;      // becomes last_error
  bool reject = false;      // the batch is refused for good
  bool switch_off = false;  // the account cannot take totals
};

// What a failed request means, given the 404 answers before it (updated).
SyncFailure judge_sync_failure(const ServiceError& error, uint32_t& not_found_count);

// 2 s doubled per further failure (the exponent stops at 20), at least Retry-After, at most 15 min.
int64_t sync_backoff_ms(uint32_t attempts, std::optional<uint64_t> retry_after_s);

using SyncDays = std::pair<Json, std::map<std::string, tracker::DayRows>>;
// The last seven local days' report and each day's app and coding-agent rows, read through
// query connections.
std::expected<SyncDays, std::string> collect_sync_days(const std::filesystem::path& db_path,
                                                       const time::ZoneSetting& zone, const std::string& home,
                                                       const tracker::ProjectMap& project_map, int64_t now_ms);

// Wakes the sync; a forced kick skips the spacing after a success and a refused batch.
void kick_time_sync(TimeState& state, bool forced);

// A new session: the record of the days sent and of the last outcome belongs to the account
// signed in before, so it starts afresh (saved at once) and the sync is woken to send them.
void start_time_sync_afresh(TimeState& state);

// Never returns; `announce` runs after every pass (the "time-changed" event).
rt::Task<void> time_sync_task(std::shared_ptr<TimeState> state, std::function<void()> announce);
// Starts the task on its own strand of the shared runtime.
void spawn_time_sync(std::shared_ptr<TimeState> state, std::function<void()> announce);

}  // namespace pellakin::desktop::tracker
