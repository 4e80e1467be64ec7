// The tracker's work on its own thread's record, driven event by event with a scripted system.
#include "desktop/src/tracker/sampler/tracker_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "base/testing/temp_dir.hpp"
#include "desktop/src/time/store/time_db_test_reads.hpp"
#include "desktop/src/tracker/sampler/scan_results.hpp"
#include "desktop/src/tracker/sampler/scripted_platform_test.hpp"

namespace pellakin::desktop::tracker {
namespace {

class TrackerEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared->data_folder = dir.path();
    shared->home_folder = "/home/ada";
    shared->app_version = "1.0";
    shared->clock = std::make_shared<time::SystemClock>();
    shared->clock->set_zone(time::ZoneSetting::fixed(0));
    shared->clock->set_wall_source([this] { return wall.load(); });
    engine.shared = shared;
    engine.platform = platform;
    engine.callbacks.status_changed = [this] { ++status_changes; };
    engine.mono_source = [this] { return mono.load(); };
    platform->front = FrontSample{"com.example.editor", "Editor", "notes.txt", std::nullopt, std::nullopt, std::nullopt};
  }
  void set_settings(const std::function<void(TimeSettings&)>& change) {
    std::lock_guard lock(shared->settings_mutex);
    change(shared->settings);
  }
  std::set<std::string_view> job_names() const {
    std::set<std::string_view> names;
    for (const auto& job : engine.jobs) names.insert(job_name(job.kind));
    return names;
  }
  const TrackerJob* job(TrackerJobKind kind) const {
    auto it = std::find_if(engine.jobs.begin(), engine.jobs.end(), [&](const TrackerJob& j) { return j.kind == kind; });
    return it == engine.jobs.end() ? nullptr : &*it;
  }
  std::string rows(const std::string& sql) { return time::time_db_rows(dir / "time.db", sql); }
  bool handle(TrackerMsg message) { return tracker_handle_event(WaitOutcome(std::move(message)), engine); }
  bool tick() { return tracker_handle_event(WaitOutcome(TrackerInbox::Timeout{}), engine); }

  pellakin::testing::TempDir dir;
  std::atomic<uint64_t> mono{1'000};
  std::atomic<int64_t> wall{time::days_from_civil(2026, 3, 2) * 86'400'000 + 10 * 3'600'000};
  std::shared_ptr<TrackerShared> shared = std::make_shared<TrackerShared>();
  std::shared_ptr<ScriptedTrackerPlatform> platform = std::make_shared<ScriptedTrackerPlatform>();
  TrackerEngine engine;
  int status_changes = 0;
};

TEST_F(TrackerEngineTest, OffItOnlyWakesTheSyncAndTouchesNoDatabase) {
  add_job(engine.jobs, TrackerJobKind::sync, engine.mono_ms(), 90'000, 900'000);
  tracker_engine_start(engine);
  tick();
  EXPECT_EQ(job_names(), (std::set<std::string_view>{"sync"}));
  EXPECT_FALSE(tracker_runtime_snapshot(*shared).capturing);
  EXPECT_FALSE(std::filesystem::exists(dir / "time.db"));
  EXPECT_EQ(status_changes, 1);
}

TEST_F(TrackerEngineTest, SwitchingOnRecordsTheFrontAppAndSchedulesTheTrackingJobs) {
  set_settings([](TimeSettings& s) { s.enabled = true; });
  tracker_engine_start(engine);
  ASSERT_TRUE(engine.store);
  ASSERT_TRUE(engine.activity);
  EXPECT_EQ(job_names(), (std::set<std::string_view>{"sample", "backup", "scan", "tz", "ingest"}));
  const struct {
    TrackerJobKind kind;
    uint64_t first, every;
  } expected[] = {{TrackerJobKind::sample, 10'000, 10'000},
                  {TrackerJobKind::backup, 600'000, 21'600'000},
                  {TrackerJobKind::scan, 20'000, 86'400'000},
                  {TrackerJobKind::tz, 900'000, 900'000},
                  {TrackerJobKind::ingest, 15'000, 60'000}};
  for (const auto& e : expected) {
    SCOPED_TRACE(job_name(e.kind));
    const auto* j = job(e.kind);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->due_ms, 1'000 + e.first);
    EXPECT_EQ(j->every_ms, e.every);
  }
  EXPECT_TRUE(tracker_runtime_snapshot(*shared).capturing);
  EXPECT_EQ(platform->activities, 1);
  EXPECT_EQ(engine.ingest_generation, 1u);
  // The first event after it stages, so one flush is queued, and a later event leaves it be.
  tick();
  ASSERT_TRUE(job(TrackerJobKind::flush));
  EXPECT_EQ(job(TrackerJobKind::flush)->due_ms, 31'000u);
  // The sample ten seconds on extends the window; the flush stays where it was.
  mono = 11'000;
  wall += 10'000;
  tick();
  EXPECT_EQ(job(TrackerJobKind::flush)->due_ms, 31'000u);
  EXPECT_EQ(job(TrackerJobKind::sample)->due_ms, 21'000u);
  EXPECT_TRUE(tracker_runtime_snapshot(*shared).present);
  mono = 31'000;
  wall += 20'000;
  tick();
  EXPECT_FALSE(job(TrackerJobKind::flush));  // written, and nothing new staged since
  EXPECT_EQ(rows("SELECT a.bundle_id, w.end_ms - w.start_ms, w.flags FROM window_event w JOIN app a ON a.id = w.app_id"),
            "com.example.editor|30000|1");
  EXPECT_EQ(rows("SELECT state, flags FROM presence"), "active|1");
  EXPECT_EQ(tracker_runtime_snapshot(*shared).last_flush_ms, wall.load());

  // Stop: the final write and the close happen before the reply.
  TrackerMsg::Stop stop;
  auto answered = stop.reply.get_future();
  wall += 5'000;
  mono += 5'000;
  EXPECT_TRUE(handle(TrackerMsg{std::move(stop)}));
  EXPECT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(engine.store);
  EXPECT_EQ(platform->activities, 0);
  EXPECT_EQ(rows("SELECT w.end_ms - w.start_ms, w.flags, p.end_ms - p.start_ms, p.flags FROM window_event w, presence p"),
            "35000|0|35000|0");
  EXPECT_EQ(rows("SELECT clean_exit FROM app_run"), "1");
}

TEST_F(TrackerEngineTest, TheFirstSampleOfATrackingStartHasTheConsentedBrowsersSite) {
  set_settings([](TimeSettings& s) {
    s.enabled = true;
    s.browsers["com.google.Chrome"] = true;
  });
  platform->front = FrontSample{"com.google.Chrome", "Chrome", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  platform->answers = {{"mode", "normal"}, {"acTa/URL ", "https://example.com/a/b"}};
  tracker_engine_start(engine);
  ASSERT_TRUE(engine.store);
  tracker_store_flush(engine);
  EXPECT_EQ(rows("SELECT u.host, u.path FROM window_event w JOIN str_url u ON u.id = w.url_id"), "example.com|");
  EXPECT_EQ(rows("SELECT count(*) FROM window_event"), "1");
}

// A browser started while tracking is on: its window is in front before its accessibility is up
// (the probe finds no window on the bus). The site is read within seconds of it coming up,
// without an app switch, however long it took.
TEST_F(TrackerEngineTest, ABrowserStartedLateGetsItsSiteSoonAfterItsAccessibilityComesUp) {
  set_settings([](TimeSettings& s) {
    s.enabled = true;
    s.browsers["com.google.Chrome"] = true;
    s.browsers["com.brave.Browser"] = true;
  });
  tracker_engine_start(engine);
  ASSERT_TRUE(engine.store);
  auto site_rows = [&] {
    tracker_store_flush(engine);
    return rows("SELECT count(*) FROM window_event w JOIN str_url u ON u.id = w.url_id WHERE u.host = 'example.com'");
  };
  const struct {
    const char* browser;
    uint64_t late_ms;  // how long its accessibility takes to come up
  } starts[] = {{"com.google.Chrome", 2'000}, {"com.brave.Browser", 23'000}};
  for (const auto& [browser, late_ms] : starts) {
    SCOPED_TRACE(browser);
    platform->front = FrontSample{browser, "Browser", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    platform->answers = {{"mode", "normal"}, {"acTa/URL ", "https://example.com/a"}};
    platform->permission_status = -1728;  // no window of it on the bus yet
    const auto sites_before = site_rows();
    handle(TrackerMsg{TrackerMsg::System{SystemEvent{SystemEvent::Kind::app_activated, {}, false}}});
    for (uint64_t waited = 0; waited < late_ms; waited += 500) {
      mono += 500;
      wall += 500;
      tick();
    }
    ASSERT_EQ(site_rows(), sites_before);
    platform->permission_status = 0;  // its accessibility is up
    for (int waited_ms = 0; waited_ms < 5'000 && site_rows() == sites_before; waited_ms += 500) {
      mono += 500;
      wall += 500;
      tick();
    }
    EXPECT_NE(site_rows(), sites_before);
    platform->front = FrontSample{"com.example.editor", "Editor", "notes.txt", std::nullopt, std::nullopt, std::nullopt};
    handle(TrackerMsg{TrackerMsg::System{SystemEvent{SystemEvent::Kind::app_activated, {}, false}}});
  }
  // Nothing is left to ask: no early sample stays queued.
  EXPECT_FALSE(job(TrackerJobKind::grant_recheck));
}

TEST_F(TrackerEngineTest, APauseRecordsItsEventsAndWaitsForItsDeadline) {
  set_settings([](TimeSettings& s) { s.enabled = true; });
  tracker_engine_start(engine);
  ASSERT_TRUE(engine.activity);
  const int64_t at = wall;
  set_settings([&](TimeSettings& s) { s.paused_until_ms = at + 15 * 60'000; });
  tracker_engine_start(engine);
  const auto* unpause = job(TrackerJobKind::unpause);
  ASSERT_TRUE(unpause);
  EXPECT_EQ(unpause->due_ms, 1'000u + 900'500);
  EXPECT_FALSE(unpause->every_ms);
  auto status = tracker_runtime_snapshot(*shared);
  EXPECT_TRUE(status.paused);
  EXPECT_TRUE(status.capturing);
  ASSERT_TRUE(engine.activity->spans.open_presence);
  EXPECT_EQ(engine.activity->spans.open_presence->state, "paused");
  EXPECT_EQ(engine.activity->spans.open_presence->cause, "user");
  EXPECT_FALSE(engine.activity->spans.open_window);
  // The same settings again change nothing.
  tracker_engine_start(engine);
  EXPECT_EQ(engine.store->staged.events.size(), 1u);
  // Resumed before the deadline.
  set_settings([](TimeSettings& s) { s.paused_until_ms.reset(); });
  tracker_engine_start(engine);
  EXPECT_FALSE(job(TrackerJobKind::unpause));
  EXPECT_FALSE(tracker_runtime_snapshot(*shared).paused);
  EXPECT_TRUE(engine.activity->spans.open_window);  // the sample was taken at once
  std::vector<std::string> kinds;
  for (const auto& e : engine.store->staged.events) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"pause", "resume"}));
}

TEST_F(TrackerEngineTest, ADuePauseEndsByTheWallClockAndIsSaved) {
  const int64_t at = wall;
  set_settings([&](TimeSettings& s) {
    s.enabled = true;
    s.paused_until_ms = at + 60'000;
  });
  tracker_engine_start(engine);
  EXPECT_TRUE(engine.activity->paused);
  wall += 59'500;  // the monotonic job is not due and the wall clock not there yet
  tick();
  EXPECT_TRUE(engine.activity->paused);
  wall += 500;  // reached by the wall clock alone, as after a sleep
  tick();
  EXPECT_FALSE(time_settings_snapshot(*shared).paused_until_ms);
  EXPECT_FALSE(engine.activity->paused);
  EXPECT_NE(pellakin::testing::read_file(dir / "time_settings.json").find("\"paused_until_ms\": null"), std::string::npos);
}

// The machine's zone changes while tracking is paused until tomorrow (a flight, a move): the pause
// ends at the next 04:00 where the user is now, earlier or later; a pause of minutes stays.
TEST_F(TrackerEngineTest, APauseUntilTomorrowFollowsTheZoneTheMachineMovesTo) {
  using K = SystemEvent::Kind;
  std::optional<time::ZoneSetting> machine = time::ZoneSetting::fixed(0);
  shared->clock->set_machine_zone_source([&] { return machine; });
  const int64_t h = 3'600'000;
  const int64_t march2 = time::days_from_civil(2026, 3, 2) * 86'400'000;  // wall: 10:00 UTC
  auto woke_in = [&](std::optional<time::ZoneSetting> zone) {
    machine = zone;
    handle(TrackerMsg{TrackerMsg::System{SystemEvent{K::did_wake, {}, false}}});
  };
  auto paused_until = [&] { return time_settings_snapshot(*shared).paused_until_ms; };
  set_settings([&](TimeSettings& s) {
    s.enabled = true;
    s.paused_until_ms = time::next_day_boundary_ms(wall, time::ZoneSetting::fixed(0));
  });
  tracker_engine_start(engine);
  ASSERT_EQ(paused_until(), march2 + 28 * h);
  // East: 15:00 at UTC+5, so 04:00 there comes at 23:00 UTC.
  woke_in(time::ZoneSetting::fixed(300));
  EXPECT_EQ(paused_until(), march2 + 23 * h);
  EXPECT_NE(pellakin::testing::read_file(dir / "time_settings.json").find(std::to_string(march2 + 23 * h)),
            std::string::npos);
  const auto* unpause = job(TrackerJobKind::unpause);
  ASSERT_TRUE(unpause);
  EXPECT_EQ(unpause->due_ms, mono.load() + 13 * h + 500);
  EXPECT_TRUE(tracker_runtime_snapshot(*shared).paused);
  // West again, an hour later: back to 04:00 UTC.
  wall += h;
  woke_in(time::ZoneSetting::fixed(0));
  EXPECT_EQ(paused_until(), march2 + 28 * h);
  // An unknown zone changes nothing.
  woke_in(std::nullopt);
  EXPECT_EQ(paused_until(), march2 + 28 * h);
  // A pause of an hour keeps its end.
  set_settings([&](TimeSettings& s) { s.paused_until_ms = wall + h; });
  tracker_engine_start(engine);
  woke_in(time::ZoneSetting::fixed(-300));
  EXPECT_EQ(paused_until(), wall + h);
}

TEST_F(TrackerEngineTest, IdleTimeEndsTheWindowAtTheLastInput) {
  platform->idle = 200;
  set_settings([](TimeSettings& s) { s.enabled = true; });
  tracker_engine_start(engine);
  ASSERT_TRUE(engine.activity);
  const auto& spans = engine.activity->spans;
  ASSERT_TRUE(spans.open_presence);
  EXPECT_EQ(spans.open_presence->state, "idle");
  EXPECT_EQ(spans.open_presence->cause, "hid");
  EXPECT_FALSE(spans.open_window);
  EXPECT_FALSE(tracker_runtime_snapshot(*shared).present);
  // Back at the keyboard: active from the last input, the front app recorded.
  platform->idle = 2;
  wall += 10'000;
  mono += 10'000;
  tick();
  EXPECT_EQ(engine.activity->spans.open_presence->state, "active");
  EXPECT_EQ(engine.activity->spans.open_presence->start_ms, wall - 2'000);
  EXPECT_TRUE(engine.activity->spans.open_window);
}

// The wall clock set by a day ahead, an hour back or ten minutes back while tracking runs, ten
// seconds after the last flush and before the next tick.
class TrackerClockStepTest : public TrackerEngineTest, public ::testing::WithParamInterface<int64_t> {
 protected:
  void pass(int64_t ms) {
    wall += ms;
    mono += static_cast<uint64_t>(ms);
    tick();
  }
  // Rows as (start, end) from the first start, in the order written.
  std::string spans_of(const std::string& table) {
    return rows("SELECT start_ms - " + std::to_string(start) + ", end_ms - " + std::to_string(start) + " FROM " + table +
                " ORDER BY id");
  }
  int64_t start = wall;
};

TEST_P(TrackerClockStepTest, OnlyTheRealSecondsAreChargedToTheirDaysAndWrittenRowsStay) {
  const int64_t step = GetParam();
  set_settings([](TimeSettings& s) { s.enabled = true; });
  tracker_engine_start(engine);
  ASSERT_TRUE(engine.activity);
  for (int i = 0; i < 6; ++i) pass(10'000);
  tracker_store_flush(engine);
  ASSERT_EQ(spans_of("window_event"), "0|60000");
  wall += step;
  for (int i = 0; i < 5; ++i) pass(10'000);
  TrackerMsg::Stop stop;
  handle(TrackerMsg{std::move(stop)});

  // 70 s before the step (its last ten seconds by the monotonic clock), 40 s after it.
  const std::string after = std::to_string(70'000 + step) + "|" + std::to_string(110'000 + step);
  EXPECT_EQ(spans_of("window_event"), "0|70000\n" + after);
  EXPECT_EQ(spans_of("presence"), "0|70000\n" + after);
  const auto day_after = time::local_day_in_zone(time::ZoneSetting::fixed(0), start + 70'000 + step);
  EXPECT_EQ(rows("SELECT sum(end_ms - start_ms) FROM window_event WHERE start_ms >= " +
                 std::to_string(time::day_start_ms(day_after, time::ZoneSetting::fixed(0)))),
            step > 0 ? "40000" : "110000");
}

INSTANTIATE_TEST_SUITE_P(Steps, TrackerClockStepTest, ::testing::Values(86'400'000, -3'600'000, -600'000));

TEST_F(TrackerEngineTest, ASleepIsTheWallClocksAdvanceThoughTheMonotonicClockStoodStill) {
  using K = SystemEvent::Kind;
  set_settings([](TimeSettings& s) { s.enabled = true; });
  tracker_engine_start(engine);
  const int64_t start = wall;
  handle(TrackerMsg{TrackerMsg::System{SystemEvent{K::will_sleep, {}, false}}});
  wall += 3'600'000;
  handle(TrackerMsg{TrackerMsg::System{SystemEvent{K::did_wake, {}, false}}});
  tracker_store_flush(engine);
  EXPECT_EQ(rows("SELECT state, start_ms - " + std::to_string(start) + ", end_ms - " + std::to_string(start) +
                 " FROM presence ORDER BY id"),
            "active|0|0\nasleep|0|3600000\nactive|3600000|3600000");
}

TEST_F(TrackerEngineTest, StaleIngestBatchesAreDroppedAndMoreToReadComesBackSoon) {
  set_settings([](TimeSettings& s) { s.enabled = true; });
  tracker_engine_start(engine);
  engine.ingest_running->store(true);
  handle(TrackerMsg{TrackerMsg::IngestBatch{.generation = engine.ingest_generation - 1, .more_to_read = true}});
  EXPECT_FALSE(engine.ingest_running->load());
  EXPECT_EQ(job(TrackerJobKind::ingest)->every_ms, 60'000u);
  mono = 5'000;
  handle(TrackerMsg{TrackerMsg::IngestBatch{.generation = engine.ingest_generation, .more_to_read = true}});
  const auto* ingest = job(TrackerJobKind::ingest);
  ASSERT_TRUE(ingest);
  EXPECT_EQ(ingest->due_ms, 7'000u);
  EXPECT_EQ(ingest->every_ms, 60'000u);
}

TEST_F(TrackerEngineTest, ScanResultsAddProjectsAliasesAndMergeDokkuApps) {
  set_settings([](TimeSettings& s) { s.enabled = true; });
  tracker_engine_start(engine);
  ASSERT_TRUE(engine.store);
  store_scan_results(engine, {ScannedRepo{"dokku:shop", "/srv/shop", {}}});
  engine.store->failure_count = 2;
  const std::vector<ScannedRepo> found = {ScannedRepo{"github:ada/shop", "/home/ada/Projects/shop", {"shop"}}};
  store_scan_results(engine, found);
  store_scan_results(engine, found);  // a second scan changes nothing
  EXPECT_EQ(engine.store->failure_count, 0u);
  EXPECT_EQ(rows("SELECT p.key, p.name, ifnull(m.key, '') FROM project p LEFT JOIN project m ON m.id = p.merged_into "
                 "WHERE p.kind = 'own' ORDER BY p.id"),
            "dokku:shop|shop|github:ada/shop\ngithub:ada/shop|shop|");
  EXPECT_EQ(rows("SELECT a.kind, a.value FROM project_alias a JOIN project p ON p.id = a.project_id "
                 "WHERE p.key LIKE 'github:%' ORDER BY a.id"),
            "path|~/Projects/shop\ndokku|shop");
  // Three scans, each one maintenance transaction (the empty list too).
  store_scan_results(engine, {});
  EXPECT_EQ(rows("SELECT exempt_tx FROM app_run"), "6");
}

}  // namespace
}  // namespace pellakin::desktop::tracker

namespace pellakin::desktop::tracker {
namespace {

class TrackerFocusTest : public TrackerEngineTest {
 protected:
  void SetUp() override {
    TrackerEngineTest::SetUp();
    engine.callbacks.notify_user = [this](const std::string& title, const std::string& body) {
      notices.push_back(title + " / " + body);
    };
  }
  void start_focus(uint32_t minutes) { handle(TrackerMsg{TrackerMsg::FocusStart{minutes}}); }
  FocusOutcome stop_focus(bool completed) {
    TrackerMsg::FocusStop stop;
    stop.completed = completed;
    auto reply = stop.reply.get_future();
    handle(TrackerMsg{std::move(stop)});
    return reply.get();
  }
  void pass(int64_t ms) {
    wall += ms;
    mono += static_cast<uint64_t>(ms);
    tick();
  }
  std::string stored_sessions() { return rows("SELECT value FROM meta WHERE key = 'focus:20260302'"); }
  static std::string outcome_text(const FocusOutcome& o) {
    return std::to_string(o.was_running) + "," + std::to_string(o.elapsed_min) + "," + std::to_string(o.nudges);
  }
  std::vector<std::string> notices;
};

TEST_F(TrackerFocusTest, CompletedSessionsOfAMinuteOrMoreAreStoredUnderTheirDay) {
  EXPECT_EQ(outcome_text(stop_focus(true)), "0,0,0");  // nothing running
  const int64_t first = wall;
  start_focus(25);
  pass(600'000);
  EXPECT_EQ(outcome_text(stop_focus(true)), "1,10,0");
  // Tracking is off: the store was opened for the write and closed again.
  EXPECT_FALSE(engine.store);
  const std::string one = "[" + std::to_string(first) + "," + std::to_string(first + 600'000) + ",10,0]";
  EXPECT_EQ(stored_sessions(), "[" + one + "]");

  start_focus(25);
  pass(300'000);
  EXPECT_EQ(outcome_text(stop_focus(false)), "1,5,0");  // abandoned: the minutes, nothing stored
  start_focus(25);
  pass(59'000);
  EXPECT_EQ(outcome_text(stop_focus(true)), "1,0,0");  // under a minute
  EXPECT_EQ(stored_sessions(), "[" + one + "]");

  const int64_t second = wall;
  start_focus(5);
  pass(120'000);
  EXPECT_EQ(outcome_text(stop_focus(true)), "1,2,0");
  const int64_t third = wall;
  start_focus(5);
  pass(61'000);
  EXPECT_EQ(outcome_text(stop_focus(true)), "1,1,0");
  EXPECT_EQ(stored_sessions(), "[" + one + ",[" + std::to_string(second) + "," + std::to_string(second + 120'000) +
                                   ",2,0],[" + std::to_string(third) + "," + std::to_string(third + 61'000) + ",1,0]]");
  EXPECT_FALSE(job(TrackerJobKind::focus_end));

  // A list that no longer reads as one starts again with the new record.
  rows("UPDATE meta SET value = '[[1,2' WHERE key = 'focus:20260302'");
  const int64_t fourth = wall;
  start_focus(5);
  pass(60'000);
  stop_focus(true);
  EXPECT_EQ(stored_sessions(), "[[" + std::to_string(fourth) + "," + std::to_string(fourth + 60'000) + ",1,0]]");
}

TEST_F(TrackerFocusTest, ADistractingAppInFrontEarnsNudgesThatTheSessionKeepsAcrossTrackingOff) {
  platform->front = FrontSample{"com.netflix.Netflix", "Netflix", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  set_settings([](TimeSettings& s) { s.enabled = true; });
  tracker_engine_start(engine);
  ASSERT_TRUE(engine.activity);
  // Without a session the watch is off.
  for (int i = 0; i < 6; ++i) pass(10'000);
  EXPECT_TRUE(notices.empty());

  const int64_t started = wall;
  start_focus(25);
  for (int i = 0; i < 3; ++i) pass(10'000);
  EXPECT_TRUE(notices.empty());  // 20 s of streak
  pass(10'000);
  EXPECT_EQ(notices, (std::vector<std::string>{"Back to your focus / Netflix for 1 min. Your focus session is still running."}));
  for (int i = 0; i < 11; ++i) pass(10'000);
  EXPECT_EQ(notices.size(), 1u);  // none within two minutes
  pass(10'000);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1], "Back to your focus / Netflix for 2 min. Your focus session is still running.");

  // Tracking off and on again: the session and its count go through the engine's record.
  set_settings([](TimeSettings& s) { s.enabled = false; });
  handle(TrackerMsg{TrackerMsg::Settings{}});
  EXPECT_FALSE(engine.activity);
  EXPECT_EQ(engine.focus.nudges, 2u);
  set_settings([](TimeSettings& s) { s.enabled = true; });
  handle(TrackerMsg{TrackerMsg::Settings{}});
  ASSERT_TRUE(engine.activity);
  EXPECT_TRUE(engine.activity->watch.focus_on);
  EXPECT_EQ(engine.activity->watch.focus_nudges, 2u);

  pass(10'000);
  const auto outcome = stop_focus(true);
  EXPECT_EQ(outcome_text(outcome), "1,2,2");
  EXPECT_EQ(stored_sessions(), "[[" + std::to_string(started) + "," + std::to_string(wall.load()) + ",2,2]]");
  EXPECT_FALSE(engine.activity->watch.focus_on);
  EXPECT_EQ(engine.activity->watch.nudge_after_ms, 0);
}

TEST_F(TrackerFocusTest, ThePlannedEndIsToldOnceEvenWhenTheMachineSleptThroughIt) {
  start_focus(5);
  pass(299'000);
  EXPECT_TRUE(notices.empty());
  // The wall clock passes the end in a sleep, while the monotonic clock stands still.
  handle(TrackerMsg{TrackerMsg::System{SystemEvent{SystemEvent::Kind::will_sleep, {}, false}}});
  wall += 60'000;
  EXPECT_TRUE(notices.empty());
  handle(TrackerMsg{TrackerMsg::System{SystemEvent{SystemEvent::Kind::did_wake, {}, false}}});
  EXPECT_EQ(notices, (std::vector<std::string>{"Focus time is up / 5 minutes done. Complete the session in the tray."}));
  mono += 1'000;  // the one-shot job falls due: told already
  tick();
  EXPECT_EQ(notices.size(), 1u);
  stop_focus(false);
  start_focus(5);
  pass(300'000);  // the job, this time
  EXPECT_EQ(notices.size(), 2u);
  pass(300'000);
  EXPECT_EQ(notices.size(), 2u);
}

// The lid closed for the night mid-session: the stored session keeps its real end, and counts
// only the minutes awake as focused.
TEST_F(TrackerFocusTest, ASessionTheMachineSleptInCountsOnlyItsMinutesAwake) {
  const int64_t started = wall;
  start_focus(25);
  pass(10 * 60'000);
  handle(TrackerMsg{TrackerMsg::System{SystemEvent{SystemEvent::Kind::will_sleep, {}, false}}});
  wall += 8 * 3'600'000;
  handle(TrackerMsg{TrackerMsg::System{SystemEvent{SystemEvent::Kind::did_wake, {}, false}}});
  pass(5 * 60'000);
  EXPECT_EQ(outcome_text(stop_focus(true)), "1,15,0");
  EXPECT_EQ(stored_sessions(), "[[" + std::to_string(started) + "," + std::to_string(wall.load()) + ",15,0]]");
}

TEST_F(TrackerFocusTest, ASessionAcrossAStepOfTheWallClockCountsItsRealMinutes) {
  struct Case {
    int64_t step;
    const char* outcome;
  };
  std::string stored = "[";
  for (const Case c : {Case{3'600'000, "1,5,0"}, Case{-3'600'000, "1,5,0"}}) {
    SCOPED_TRACE(c.step);
    notices.clear();
    const int64_t started = wall;
    start_focus(5);
    pass(60'000);
    wall += c.step;
    pass(60'000);
    EXPECT_TRUE(notices.empty());  // two minutes of five
    pass(180'000);
    EXPECT_EQ(notices, (std::vector<std::string>{"Focus time is up / 5 minutes done. Complete the session in the tray."}));
    EXPECT_EQ(outcome_text(stop_focus(true)), c.outcome);
    stored += (stored.size() > 1 ? ",[" : "[") + std::to_string(started) + "," + std::to_string(started + 300'000) + ",5,0]";
    pass(1'000);
  }
  EXPECT_EQ(stored_sessions(), stored + "]");
}

TEST_F(TrackerFocusTest, ADistractionStreakAcrossAStepIsMeasuredAfreshNotByTheStep) {
  platform->front = FrontSample{"com.netflix.Netflix", "Netflix", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  set_settings([](TimeSettings& s) { s.enabled = true; });
  tracker_engine_start(engine);
  start_focus(25);
  pass(10'000);
  pass(10'000);
  wall += 3'600'000;
  pass(10'000);
  EXPECT_TRUE(notices.empty());  // not "Netflix for 60 min"
  for (int i = 0; i < 3; ++i) pass(10'000);
  EXPECT_EQ(notices, (std::vector<std::string>{"Back to your focus / Netflix for 1 min. Your focus session is still running."}));
}

class TrackerPresenceTest : public TrackerEngineTest {
 protected:
  void system(SystemEvent::Kind kind, std::string reason = {}, bool write_unlock = false) {
    wall += 1'000;
    mono += 1'000;
    handle(TrackerMsg{TrackerMsg::System{SystemEvent{kind, std::move(reason), write_unlock}}});
  }
  std::string presence() { return rows("SELECT state, coalesce(cause, '-'), end_ms > start_ms FROM presence ORDER BY id"); }
  std::string events() { return rows("SELECT kind FROM sys_event WHERE kind NOT IN ('launch', 'migration') ORDER BY id"); }
};

TEST_F(TrackerPresenceTest, LockSleepAndScreensaverAreWrittenAtOnce) {
  using K = SystemEvent::Kind;
  set_settings([](TimeSettings& s) { s.enabled = true; });
  tracker_engine_start(engine);
  ASSERT_TRUE(engine.activity);

  // A lock is written at once, before any flush; the screensaver over it changes nothing.
  system(K::locked, "lock");
  EXPECT_EQ(presence(), "active|-|1\nlocked|lock|0");
  EXPECT_EQ(events(), "lock");
  system(K::locked, "screensaver");
  system(K::unlocked, {}, true);
  EXPECT_FALSE(engine.activity->locked);
  EXPECT_EQ(engine.activity->spans.open_presence->state, "active");

  // The screensaver alone: presence only, no lock or unlock event.
  system(K::locked, "screensaver");
  EXPECT_EQ(engine.activity->spans.open_presence->cause, "screensaver");
  system(K::unlocked, {}, false);

  system(K::will_sleep);
  EXPECT_TRUE(engine.activity->asleep);
  EXPECT_EQ(rows("SELECT state, cause FROM presence ORDER BY id DESC LIMIT 1"), "asleep|sleep");
  system(K::did_wake);
  EXPECT_FALSE(engine.activity->asleep);
  EXPECT_EQ(engine.activity->spans.open_presence->state, "active");
  tracker_store_flush(engine);
  EXPECT_EQ(events(), "lock\nunlock\nsleep\nwake");

  // Power-off ends both spans now and writes them, with no event.
  system(K::will_power_off);
  EXPECT_FALSE(engine.activity->spans.open_window);
  EXPECT_FALSE(engine.activity->spans.open_presence);
  EXPECT_EQ(rows("SELECT count(*) FROM presence WHERE end_ms = " + std::to_string(wall.load())), "1");
  EXPECT_EQ(events(), "lock\nunlock\nsleep\nwake");
}

}  // namespace
}  // namespace pellakin::desktop::tracker
