#include "desktop/src/tracker/service_sync/time_sync.hpp"

#include "desktop/src/agents/sync_day_extras.hpp"

#include <algorithm>
#include <limits>

#include "base/fs/files.hpp"
#include "desktop/src/tracker/service_sync/time_state.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/time/project_index.hpp"
#include "desktop/src/time/service.hpp"
#include "desktop/src/time/timeline.hpp"
#include "desktop/src/tracker/sampler/tracker_start.hpp"
#include "desktop/src/tracker/sync_helpers.hpp"

namespace pellakin::desktop::tracker {
namespace {

constexpr int kSyncDays = 7;
constexpr int64_t kSyncSpacingMs = 840'000;
constexpr int64_t kSyncBackoffCapMs = 900'000;
constexpr int64_t kNotFoundStepMs = 60'000;
constexpr std::size_t kPushedDatesKept = 21;
// Waits with nothing due are cut into slices so the blocking wait never sleeps unbounded.
constexpr std::chrono::milliseconds kSyncIdleSlice{3'600'000};

bool retryable_status(const ServiceError& e) {
  const auto s = e.status;
  return s == 0 || s == 408 || s == 425 || s == 429 || (s >= 500 && s <= 599) ||
         (s == 409 && e.code == "idempotency_in_progress");
}

std::optional<std::string> date_of(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find("date");
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int64_t> opt_ms(const std::optional<uint64_t>& v) {
  if (!v) return std::nullopt;
  return static_cast<int64_t>(std::min<uint64_t>(*v, std::numeric_limits<int64_t>::max()));
}

// Waits for a kick, or until `due_real_ms` when that is still ahead (0: no deadline). A deadline
// already passed waits for a kick only, so a retry stopped at the gate does not spin.
rt::Task<void> wait_for_kick(std::shared_ptr<TimeState> state, int64_t due_real_ms) {
  for (;;) {
    const int64_t now = state->clock->real_ms();
    const bool deadline = due_real_ms != 0 && now < due_real_ms;
    const auto slice =
        deadline ? std::min(kSyncIdleSlice, std::chrono::milliseconds(due_real_ms - now)) : kSyncIdleSlice;
    auto waiting = rt::run_blocking([state, slice] { return state->time_sync_wake.wait_for(slice); });
    auto woken = co_await std::move(waiting);
    if (woken && *woken) co_return;
    if (deadline && state->clock->real_ms() >= due_real_ms) co_return;
  }
}

// Payloads of the report's days in date order.
std::vector<Json> build_payloads(const SyncDays& days, const time::ZoneSetting& zone,
                                 const tracker::ProjectMap& project_map) {
  std::vector<Json> payloads;
  const auto list = days.first.is_object() ? days.first.find("days") : days.first.end();
  if (list == days.first.end() || !list->is_array()) return payloads;
  for (const auto& day : *list) {
    const auto date = date_of(day);
    if (!date) continue;
    const auto noon = tracker::parse_rfc3339_ms(*date + "T12:00:00.000Z");
    if (!noon) continue;
    const auto rows = days.second.find(*date);
    static const tracker::DayRows kNoRows;
    auto payload = tracker::day_payload_builder(day, time::zone_offset_minutes(zone, *noon), project_map,
                                                rows == days.second.end() ? kNoRows : rows->second);
    if (payload) payloads.push_back(std::move(*payload));
  }
  std::stable_sort(payloads.begin(), payloads.end(),
                   [](const Json& a, const Json& b) { return date_of(a).value_or("") < date_of(b).value_or(""); });
  return payloads;
}

void save_sync_state(TimeState& state) {
  std::lock_guard saving(state.sync_save_mutex);
  SyncState copy;
  {
    std::lock_guard lock(state.sync_mutex);
    copy = state.sync_state;
  }
  if (auto saved = fs::write_file_atomic(state.data_dir / "sync_state.json", json::write_pretty(sync_state_json(copy)));
      !saved)
    log::warn(log::kTimeCmds, "sync state save failed: {}", saved.error());
}

struct PassResult {
  SyncOutcome outcome = SyncOutcome::idle;
  int64_t backoff_ms = 0;
};

rt::Task<PassResult> run_sync_pass(std::shared_ptr<TimeState> state, tracker::TimeSettings settings, bool forced,
                                   uint32_t& not_found_count) {
  const auto& shared = *state->tracker->shared;
  const auto zone = time::clock_zone_snapshot(*shared.clock);
  auto collect = [path = shared.data_folder / "time.db", zone, home = shared.home_folder, map = settings.project_map,
                  clock = state->clock] { return collect_sync_days(path, zone, home, map, clock->now_ms()); };
  auto collecting = rt::run_blocking(std::move(collect));
  auto days = co_await std::move(collecting);
  if (!days) {
    std::lock_guard lock(state->sync_mutex);
    state->sync_state.last_error = days.error();
    co_return PassResult{SyncOutcome::stopped};
  }
  const auto payloads = build_payloads(*days, zone, settings.project_map);

  std::vector<Json> batch;
  uint64_t session = 0;
  {
    std::lock_guard lock(state->sync_mutex);
    session = state->sync_session;
    for (const auto& p : payloads)
      if (tracker::day_payload_changed(state->sync_state.pushed, p)) batch.push_back(p);
  }
  if (batch.empty()) co_return PassResult{SyncOutcome::idle};
  Json batch_array = Json::array();
  for (const auto& p : batch) batch_array.push_back(p);
  const auto batch_fingerprint = tracker::payload_hash(batch_array);
  if (!forced) {
    std::lock_guard lock(state->sync_mutex);
    if (state->sync_state.rejected == batch_fingerprint) co_return PassResult{SyncOutcome::idle};
  }
  const auto key = tracker::batch_idempotency_key(batch);
  Json body = state->lean_day_payloads.load() ? tracker::days_request_body(tracker::strip_detail_members(batch))
                                              : tracker::days_request_body(batch);
  auto sending = api_request_async(state->service, "/time/days", std::move(body), key);
  auto answer = co_await std::move(sending);
  if (!answer && answer.error().status == 400 &&
      (answer.error().message.find("by_app") != std::string::npos ||
       answer.error().message.find("by_agent") != std::string::npos) &&
      !state->lean_day_payloads.exchange(true)) {
    // The service takes no per-app or per-agent detail: resend without it, once per run.
    const auto lean = tracker::strip_detail_members(batch);
    auto resending = api_request_async(state->service, "/time/days", tracker::days_request_body(lean),
                                       tracker::batch_idempotency_key(lean));
    answer = co_await std::move(resending);
  }

  if (answer) {
    std::lock_guard lock(state->sync_mutex);
    // Taken by the session a sign-in has since replaced: the new account has not got these days.
    if (state->sync_session != session) co_return PassResult{SyncOutcome::idle};
    not_found_count = 0;
    auto& s = state->sync_state;
    const auto now = static_cast<uint64_t>(state->clock->now_ms());
    for (const auto& p : batch)
      if (auto date = date_of(p)) s.pushed[*date] = tracker::payload_hash(p);
    while (s.pushed.size() > kPushedDatesKept) s.pushed.erase(s.pushed.begin());
    s.rejected.reset();
    s.last_ok_ms = now;
    s.last_try_ms = now;
    s.last_error.reset();
    s.attempts = 0;
    co_return PassResult{SyncOutcome::idle};
  }

  uint32_t not_found_after = not_found_count;
  const auto verdict = judge_sync_failure(answer.error(), not_found_after);
  uint32_t attempts = 0;
  {
    std::lock_guard lock(state->sync_mutex);
    // A refusal of the replaced session says nothing of the new one.
    if (state->sync_session != session) co_return PassResult{SyncOutcome::idle};
    not_found_count = not_found_after;
    auto& s = state->sync_state;
    attempts = ++s.attempts;
    s.last_try_ms = static_cast<uint64_t>(state->clock->now_ms());
    s.last_error = verdict.message;
    if (verdict.reject) s.rejected = batch_fingerprint;
  }
  if (verdict.switch_off)
    (void)tracker::update_time_settings(*state->tracker, [](tracker::TimeSettings& t) { t.sync_enabled = false; });
  PassResult out{verdict.outcome};
  if (verdict.outcome == SyncOutcome::retry) out.backoff_ms = sync_backoff_ms(attempts, answer.error().retry_after);
  co_return out;
}

}  // namespace

SyncFailure judge_sync_failure(const ServiceError& error, uint32_t& not_found_count) {
  if (retryable_status(error)) {
    not_found_count = 0;
    return {SyncOutcome::retry, error.status == 0 ? "Offline, will retry" : error.message};
  }
  if (error.status == 401) {
    not_found_count = 0;
    return {SyncOutcome::stopped, "Sign in again to send totals"};
  }
  if (error.status == 404) {
    if (++not_found_count < 3) return {SyncOutcome::not_found, "Corvessa didn't accept the totals, will retry"};
    not_found_count = 0;
    return {SyncOutcome::not_found, "This account cannot receive desktop totals, sync turned off", false, true};
  }
  not_found_count = 0;
  return {SyncOutcome::stopped, error.message, true};
}

int64_t sync_backoff_ms(uint32_t attempts, std::optional<uint64_t> retry_after_s) {
  const uint32_t e = std::min<uint32_t>(attempts == 0 ? 0 : attempts - 1, 20);
  const int64_t base = int64_t{2000} << e;
  int64_t retry_after = 0;
  if (retry_after_s) {
    if (*retry_after_s > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1000)) return kSyncBackoffCapMs;
    retry_after = static_cast<int64_t>(*retry_after_s) * 1000;
  }
  return std::min(std::max(base, retry_after), kSyncBackoffCapMs);
}

std::expected<SyncDays, std::string> collect_sync_days(const std::filesystem::path& db_path,
                                                       const time::ZoneSetting& zone, const std::string& home,
                                                       const tracker::ProjectMap& project_map, int64_t now_ms) {
  auto report = time::recent_days_json(db_path, zone, now_ms, home, kSyncDays);
  if (!report) return std::unexpected(report.error());
  std::map<std::string, tracker::DayRows> rows;
  if (!time::time_db_present(db_path)) return SyncDays{std::move(*report), std::move(rows)};
  auto db = time::open_time_db(db_path, time::TimeDbMode::query);
  if (!db) return std::unexpected(db.error().display());
  auto rules = time::load_time_rules(*db);
  if (!rules) return std::unexpected(rules.error().display());
  const uint32_t today = time::local_day_in_zone(zone, now_ms);
  for (int back = kSyncDays - 1; back >= 0; --back) {
    const uint32_t day = time::add_days_ymd(today, -back);
    auto timeline = time::build_day_timeline(*db, time::day_start_ms(day, zone),
                                             time::day_start_ms(time::add_days_ymd(day, 1), zone), home, *rules);
    if (!timeline) return std::unexpected(timeline.error().display());
    tracker::DayRows& day_rows = rows[time::date_text(day)];
    for (const auto& app : timeline->by_app)
      day_rows.apps.push_back({app.app, time::rounded_minutes(app.ms), app.activity});
  }
  // The coding agents' time of each day, already mapped to the service's projects.
  auto agent_lines = agents::sync_day_agent_lines(db_path, zone, now_ms, home, project_map);
  if (!agent_lines) return std::unexpected(agent_lines.error());
  for (auto& [date, lines] : *agent_lines)
    for (auto& line : lines)
      rows[date].agents.push_back({std::move(line.agent), std::move(line.project_id), line.ms, line.cost_usd,
                                   static_cast<int64_t>(line.sessions)});
  return SyncDays{std::move(*report), std::move(rows)};
}

void kick_time_sync(TimeState& state, bool forced) {
  if (forced) state.time_sync_now.store(true);
  state.time_sync_wake.notify();
}

void start_time_sync_afresh(TimeState& state) {
  {
    std::lock_guard lock(state.sync_mutex);
    state.sync_state = SyncState{};
    ++state.sync_session;
  }
  save_sync_state(state);
  kick_time_sync(state, false);
}

rt::Task<void> time_sync_task(std::shared_ptr<TimeState> state, std::function<void()> announce) {
  // When a retry falls due, on the clock that never steps and counts a suspend: the wall clock
  // set back meanwhile would otherwise hold the totals back by as much.
  int64_t next_due = 0;
  uint32_t not_found_count = 0;
  for (;;) {
    auto waiting = wait_for_kick(state, next_due);
    co_await std::move(waiting);

    const bool forced = state->time_sync_now.exchange(false);
    if (!state->tracker) continue;
    const auto settings = tracker::time_settings_snapshot(*state->tracker->shared);
    if (!settings.sync_enabled) continue;
    if (!state->session || !state->session->current_session()) continue;
    const int64_t now = state->clock->now_ms();
    if (!forced && state->clock->real_ms() < next_due) continue;
    if (!forced) {
      std::lock_guard lock(state->sync_mutex);
      // A success stamped in the future (clock set back) counts as just now.
      if (auto ok = opt_ms(state->sync_state.last_ok_ms); ok && std::max<int64_t>(now - *ok, 0) < kSyncSpacingMs)
        continue;
    }

    auto passing = run_sync_pass(state, settings, forced, not_found_count);
    const auto result = co_await std::move(passing);
    switch (result.outcome) {
      case SyncOutcome::idle: next_due = 0; break;
      case SyncOutcome::retry: next_due = state->clock->real_ms() + result.backoff_ms; break;
      case SyncOutcome::not_found:
        if (tracker::time_settings_snapshot(*state->tracker->shared).sync_enabled)
          next_due = state->clock->real_ms() + kNotFoundStepMs * not_found_count;
        break;
      case SyncOutcome::stopped: break;
    }
    save_sync_state(*state);
    if (announce) announce();
  }
}

void spawn_time_sync(std::shared_ptr<TimeState> state, std::function<void()> announce) {
  rt::spawn(time_sync_task(std::move(state), std::move(announce)));
}

}  // namespace pellakin::desktop::tracker
