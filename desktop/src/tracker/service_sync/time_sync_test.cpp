#include "desktop/src/tracker/service_sync/time_sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include "base/testing/eventually.hpp"
#include "desktop/src/time/day_db_fixture_test.hpp"
#include "desktop/src/tracker/service_sync/time_state.hpp"
#include "desktop/testing/fake_service.hpp"
#include "desktop/testing/memory_keychain.hpp"

namespace pellakin::desktop::tracker {
namespace {

ServiceError service_error(uint16_t status, std::string code = "", std::string message = "m") {
  ServiceError e;
  e.status = status;
  e.code = std::move(code);
  e.message = std::move(message);
  return e;
}

TEST(TimeSyncRules, FailuresAreJudgedByStatus) {
  const struct {
    ServiceError error;
    SyncOutcome outcome;
    std::string message;
    bool reject;
  } cases[] = {
      {service_error(0), SyncOutcome::retry, "Offline, will retry", false},
      {service_error(503, "", "Busy"), SyncOutcome::retry, "Busy", false},
      {service_error(429), SyncOutcome::retry, "m", false},
      {service_error(408), SyncOutcome::retry, "m", false},
      {service_error(409, "idempotency_in_progress"), SyncOutcome::retry, "m", false},
      {service_error(409, "conflict", "Taken"), SyncOutcome::stopped, "Taken", true},
      {service_error(400, "", "bad by_app"), SyncOutcome::stopped, "bad by_app", true},
      {service_error(600), SyncOutcome::stopped, "m", true},
      {service_error(401), SyncOutcome::stopped, "Sign in again to send totals", false},
  };
  for (const auto& c : cases) {
    uint32_t not_found = 2;
    const auto verdict = judge_sync_failure(c.error, not_found);
    EXPECT_EQ(verdict.outcome, c.outcome) << c.error.status;
    EXPECT_EQ(verdict.message, c.message) << c.error.status;
    EXPECT_EQ(verdict.reject, c.reject) << c.error.status;
    EXPECT_FALSE(verdict.switch_off);
    EXPECT_EQ(not_found, 0u) << "any other answer starts the 404 count again";
  }

  uint32_t not_found = 0;
  for (int i = 1; i <= 3; ++i) {
    const auto verdict = judge_sync_failure(service_error(404), not_found);
    EXPECT_EQ(verdict.outcome, SyncOutcome::not_found);
    EXPECT_EQ(verdict.switch_off, i == 3);
    EXPECT_EQ(verdict.message, i < 3 ? "Corvessa didn't accept the totals, will retry"
                                     : "This account cannot receive desktop totals, sync turned off");
    EXPECT_EQ(not_found, i < 3 ? uint32_t(i) : 0u);
  }
}

TEST(TimeSyncRules, BackOffDoublesHonoursRetryAfterAndStopsAtFifteenMinutes) {
  const struct {
    uint32_t attempts;
    std::optional<uint64_t> retry_after;
    int64_t wait_ms;
  } cases[] = {
      {0, std::nullopt, 2000},        {1, std::nullopt, 2000},   {2, std::nullopt, 4000},
      {3, std::nullopt, 8000},        {9, std::nullopt, 512000}, {10, std::nullopt, 900000},
      {4'000'000'000u, std::nullopt, 900000},
      {3, 30, 30000},                 {6, 30, 64000},            {1, 3600, 900000},
      {1, std::numeric_limits<uint64_t>::max(), 900000},
  };
  for (const auto& c : cases) EXPECT_EQ(sync_backoff_ms(c.attempts, c.retry_after), c.wait_ms) << c.attempts;
}

// The sync task against a service on 127.0.0.1 that answers the pushes from a script (its last
// answer repeats), over a time.db with ten minutes of today, on a wall clock the test can set.
struct SyncTask {
  time::DayDbFixture db;
  std::vector<int> statuses;
  std::mutex mutex;
  std::size_t pushes = 0;
  testing::FakeService service{[this](const testing::FakeRequest& r) -> std::optional<std::string> {
    if (r.method != "POST" || !r.target.ends_with("/time/days")) return testing::FakeService::answer(404, "application/json", "{}");
    int status = 0;
    bool first = false;
    {
      std::lock_guard lock(mutex);
      first = pushes == 0;
      status = statuses[std::min(pushes++, statuses.size() - 1)];
    }
    while (first && hold_first && !released) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return testing::FakeService::answer(status, "application/json",
                                        status == 200 ? "{}" : R"({"error":{"code":"busy","message":"Try later"}})");
  }};
  // The first push is answered only once released.
  std::atomic<bool> hold_first{false};
  std::atomic<bool> released{false};
  std::atomic<int64_t> wall_step{0};
  std::shared_ptr<TimeState> state = std::make_shared<TimeState>();

  explicit SyncTask(std::vector<int> answers, bool hold = false) : statuses(std::move(answers)), hold_first(hold) {
    // The wall clock runs from today's noon (UTC, the clock's zone), so that a step back of an hour
    // never crosses the 04:00 start of the day, whatever time the test runs at; from 14:00 where
    // noon is about an hour ahead, so that the stepped clock never reads as the system's.
    const int64_t now = time::epoch_ms_now();
    int64_t noon = now - now % 86'400'000 + 12 * 3'600'000;
    if (std::llabs(noon - now - 3'600'000) < 900'000) noon += 2 * 3'600'000;
    db.event({noon - 700'000, noon - 100'000, "com.apple.Terminal"});
    state->clock = std::make_shared<time::SystemClock>();
    state->clock->set_wall_source([this, shift = noon - now] { return time::epoch_ms_now() + shift + wall_step.load(); });
    auto shared = std::make_shared<TrackerShared>();
    shared->data_folder = db.dir.path();
    shared->home_folder = db.home;
    shared->clock = state->clock;
    shared->settings.sync_enabled = true;
    state->tracker = std::make_shared<TrackerHandle>();
    state->tracker->shared = shared;
    state->data_dir = db.dir.path();
    state->session = std::make_shared<SessionStore>(KeychainStores{std::make_shared<testing::InMemoryKeychain>(), nullptr});
    EXPECT_TRUE(state->session->save_session(Stored{"tok", "2999-01-01T00:00:00Z"}));
    http::HttpClientSettings settings;
    settings.total_timeout = std::chrono::seconds(15);
    state->service = std::make_shared<ServiceClient>(
        ServiceClient{service_base(service.url()), *http::HttpClient::build(settings), state->session, {}});
    spawn_time_sync(state, {});
  }
  std::size_t pushed() {
    std::lock_guard lock(mutex);
    return pushes;
  }
  SyncState sync_state() {
    std::lock_guard lock(state->sync_mutex);
    return state->sync_state;
  }
};

// A retry falls due after its back-off however the wall clock was set meanwhile: set back an
// hour, it neither holds the totals back that hour nor lets the tracker's kicks cut it short.
TEST(TimeSyncTask, ARetryComesAfterItsBackOffWhenTheClockIsSetBack) {
  SyncTask sync({503, 200});
  kick_time_sync(*sync.state, true);
  ASSERT_TRUE(pellakin::testing::eventually([&] { return sync.sync_state().attempts == 1; }));
  EXPECT_EQ(sync.pushed(), 1u);
  EXPECT_EQ(sync.sync_state().last_error, "Try later");
  sync.wall_step = -3'600'000;
  kick_time_sync(*sync.state, false);  // the tracker's kick, inside the back-off: no pass
  ASSERT_TRUE(pellakin::testing::eventually([&] { return sync.sync_state().last_ok_ms.has_value(); }))
      << sync.pushed() << " pushes";
  EXPECT_EQ(sync.pushed(), 2u);
  const auto state = sync.sync_state();
  EXPECT_EQ(state.attempts, 0u);
  EXPECT_FALSE(state.last_error);
  // Stamped on the wall clock as it now reads, an hour behind the one the test began on.
  const int64_t wall_now = sync.state->clock->now_ms();
  EXPECT_LE(*state.last_ok_ms, static_cast<uint64_t>(wall_now));
  EXPECT_GT(*state.last_ok_ms, static_cast<uint64_t>(wall_now - 600'000));
}

// A sign-in while a push is on its way: the days the replaced session's service took are not
// the new account's, so they are sent again under the new session.
TEST(TimeSyncTask, AnAnswerToTheReplacedSessionRecordsNothing) {
  SyncTask sync({200}, true);
  kick_time_sync(*sync.state, true);
  ASSERT_TRUE(pellakin::testing::eventually([&] { return sync.pushed() == 1; }));
  ASSERT_TRUE(sync.state->session->save_session(Stored{"tok-new", "2999-01-01T00:00:00Z"}));
  start_time_sync_afresh(*sync.state);
  sync.released = true;
  ASSERT_TRUE(pellakin::testing::eventually([&] { return sync.pushed() == 2; })) << sync.pushed() << " pushes";
  ASSERT_TRUE(pellakin::testing::eventually([&] { return sync.sync_state().last_ok_ms.has_value(); }));
  EXPECT_EQ(sync.sync_state().pushed.size(), 1u);
  EXPECT_NE(sync.service.requests().back().head.find("Bearer tok-new"), std::string::npos);
}

}  // namespace
}  // namespace pellakin::desktop::tracker
