// The wall clock set while the real program runs: libfaketime, preloaded into the program alone,
// steps its wall clock mid-run (the offset file is read at every reading); the monotonic and boot
// clocks go on untouched, as they do when a user or time synchronisation sets the clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/core/hex.hpp"
#include "base/json/json.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/auth/keychain_slot.hpp"
#include "desktop/src/time/timemath.hpp"
#include "desktop/testing/fake_service.hpp"
#include "desktop/testing/scripted_app.hpp"
#include "desktop/testing/secret_service.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::TempDir;
using testing::ScriptedApp;
using testing::sqlite3_query;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using Env = std::vector<std::pair<std::string, std::string>>;

using testing::kDataFolder;
using testing::kTrackingEnv;

std::string faketime_library() {
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                           "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1"})
    if (std::filesystem::exists(path)) return path;
  return "";
}

// The program's wall clock, at the offset its file holds ("+0" until a step).
class SteppedClock {
 public:
  explicit SteppedClock(const TempDir& dir) : file_(dir / "clock-offset") { step("+0"); }

  // The environment that preloads the library, with `base` after it.
  Env env(Env base) const {
    const char* asan = std::getenv("ASAN_OPTIONS");
    // With release to the system on, the sanitizer's allocator reads the monotonic clock when it
    // first fills a size class; through the library that read can come before the library has
    // set itself up, and its set-up allocates: the program hangs before main.
    std::string options = std::string(asan && *asan ? std::string(asan) + ":" : "") +
                          "verify_asan_link_order=0:allocator_release_to_os_interval_ms=-1";
    const char* preload = std::getenv("LD_PRELOAD");
    const std::string preloads = faketime_library() + (preload && *preload ? std::string(":") + preload : "");
    base.insert(base.begin(), {{"LD_PRELOAD", preloads},
                               {"FAKETIME_TIMESTAMP_FILE", file_.string()},
                               {"FAKETIME_NO_CACHE", "1"},
                               {"DONT_FAKE_MONOTONIC", "1"},
                               {"ASAN_OPTIONS", options}});
    return base;
  }
  // Sets the offset in one rename: a reading never sees half a file.
  void step(const std::string& offset) const {
    const auto next = file_.string() + ".next";
    std::FILE* f = std::fopen(next.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs((offset + "\n").c_str(), f);
    std::fclose(f);
    std::filesystem::rename(next, file_);
  }

 private:
  std::filesystem::path file_;
};

struct Step {
  const char* offset;  // as libfaketime reads it
  int64_t ms;
};
constexpr Step kDayAhead{"+1d", 86'400'000};
constexpr Step kHourBack{"-1h", -3'600'000};
constexpr Step kDayBack{"-1d", -86'400'000};

// Real time charged on each side of a step: short, yet far below a step's size.
constexpr milliseconds kRealSpell{2'000};
// Milliseconds lost to readings rounded down and to the tracker's read after the test's wait.
constexpr int64_t kReadSlackMs = 50;

std::string log_text(const ScriptedApp& app) { return pellakin::testing::read_file(app.log_dir() / "desktop.log"); }

// After the step a message makes the tracker read its clock; it tells of the step it saw.
void tracker_sees_the_step(ScriptedApp& app) {
  tray(app, "time_set_enabled", {{"enabled", true}});
  EXPECT_TRUE(pellakin::testing::eventually(
      [&] { return log_text(app).find("wall clock stepped by ") != std::string::npos; }))
      << log_text(app);
}

uint32_t utc_day(int64_t ms) { return time::local_day_in_zone(time::ZoneSetting::fixed(0), ms); }

struct PresenceRow {
  int64_t start = 0, end = 0;
  uint32_t day = 0;
  std::string state;
  int flags = 0;
};

std::vector<PresenceRow> presence_rows(const std::filesystem::path& db) {
  std::vector<PresenceRow> rows;
  std::istringstream text(
      sqlite3_query(db, "SELECT start_ms, end_ms, local_day, state, flags FROM presence ORDER BY id"));
  std::string line;
  while (std::getline(text, line)) {
    long long start = 0, end = 0;
    unsigned day = 0;
    char state[32] = {};
    int flags = 0;
    if (std::sscanf(line.c_str(), "%lld|%lld|%u|%31[a-z_]|%d", &start, &end, &day, state, &flags) != 5) return {};
    rows.push_back({start, end, day, state, flags});
  }
  return rows;
}

class ClockSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    if (faketime_library().empty()) GTEST_SKIP() << "libfaketime is not installed (Debian package libfaketime)";
  }
};

TEST_F(ClockSteps, TrackingChargesOnlyTheRealSecondsToTheirDaysAndKeepsTheRowWrittenBefore) {
  for (const Step step : {kDayAhead, kHourBack}) {
    SCOPED_TRACE(step.offset);
    TempDir home;
    home.write(std::string(kDataFolder) + "/time_settings.json", R"({"enabled":true})");
    const auto db = home / (std::string(kDataFolder) + "/time.db");
    SteppedClock clock(home);
    const auto began = steady_clock::now();
    std::vector<PresenceRow> rows, written;
    {
      ScriptedApp app(home.path(), {"--tracker-flush-ms", "50"}, clock.env(kTrackingEnv));
      // A settings message is an event of the tracker's, at whose end the open row is written.
      tray(app, "time_set_enabled", {{"enabled", true}});
      ASSERT_TRUE(pellakin::testing::eventually([&] {
        written = presence_rows(db);
        return written.size() == 1 && (written[0].flags & 1) != 0;
      })) << log_text(app);
      std::this_thread::sleep_for(kRealSpell);  // real time to charge, no event to wait for
      clock.step(step.offset);
      tracker_sees_the_step(app);
      std::this_thread::sleep_for(kRealSpell);
      EXPECT_EQ(app.quit().code, 0);
    }
    const int64_t run_ms = std::chrono::duration_cast<milliseconds>(steady_clock::now() - began).count();
    rows = presence_rows(db);
    ASSERT_EQ(rows.size(), 2u) << sqlite3_query(db, "SELECT * FROM presence");
    const auto& before = rows[0];
    const auto& after = rows[1];
    // The row written before the step keeps its start and ends where the clock would be without
    // the step: it lost nothing, and the step itself is charged to no row.
    EXPECT_EQ(before.start, written[0].start);
    EXPECT_GE(before.end, written[0].end);
    EXPECT_GE(before.end - before.start, kRealSpell.count() - kReadSlackMs);
    EXPECT_NEAR(after.start - before.end, step.ms, 1'000);
    EXPECT_GE(after.end - after.start, kRealSpell.count() - kReadSlackMs);
    EXPECT_LE((before.end - before.start) + (after.end - after.start), run_ms);
    // Each row on the day its own clock reading fell in.
    EXPECT_EQ(before.day, utc_day(before.start));
    EXPECT_EQ(after.day, utc_day(after.start));
    for (const auto& row : rows) {
      EXPECT_EQ(row.state, "active");
      EXPECT_EQ(row.flags & 1, 0);  // closed
    }
  }
}

TEST_F(ClockSteps, AFocusSessionAcrossAStepCountsOnlyItsRealTime) {
  for (const Step step : {kDayAhead, kHourBack}) {
    SCOPED_TRACE(step.offset);
    TempDir home;
    SteppedClock clock(home);
    ScriptedApp app(home.path(), {}, clock.env(kTrackingEnv));
    const auto started = tray(app, "focus_start", {{"plannedMinutes", 5}});
    ASSERT_EQ(started["ok"], true) << started;
    const int64_t recorded = started["value"]["started_ms"].get<int64_t>();
    // Switched on after the start, its message comes behind the session's: once tracking is on,
    // the tracker's session began before the step (and the kept sessions have a file).
    tray(app, "time_set_enabled", {{"enabled", true}});
    ASSERT_TRUE(pellakin::testing::eventually(
        [&] { return log_text(app).find("time tracking on") != std::string::npos; }))
        << log_text(app);
    clock.step(step.offset);
    tracker_sees_the_step(app);

    // The card counts down from a start told on the stepped clock: the real seconds since it.
    const auto status = tray(app, "focus_status", {{"refresh", false}});
    ASSERT_EQ(status["value"]["active"], true) << status;
    EXPECT_NEAR(status["value"]["started_ms"].get<int64_t>() - recorded, step.ms, 1'000) << status;
    // Seconds, not the step's minutes: no end notice, nothing kept (a session under a minute).
    const auto done = tray(app, "focus_complete", {{"completeTask", false}});
    EXPECT_EQ(done["value"]["message"], "0 min focused, 0 distraction nudges.") << done;
    EXPECT_EQ(app.request({{"op", "notifications"}})["notifications"], Json::array());
    EXPECT_EQ(app.quit().code, 0);
    EXPECT_EQ(sqlite3_query(app.data_dir() / "time.db", "SELECT count(*) FROM meta WHERE key LIKE 'focus:%'"), "0");
  }
}

// A signed-in program whose service fails a capture's first try with 500 and takes the rest;
// the arrival of each capture's POST is timed on this process's own monotonic clock.
struct CaptureRun {
  struct Post {
    steady_clock::time_point at;
    testing::FakeRequest request;
  };
  TempDir home;
  testing::SecretServiceSession keyring{home.path() / "keyring"};
  std::mutex mutex;
  std::vector<Post> posts;
  testing::FakeService service{[this](const testing::FakeRequest& r) -> std::optional<std::string> {
    auto json_answer = [](int status, const std::string& body) {
      return testing::FakeService::answer(status, "application/json", body);
    };
    const auto path = r.target.substr(0, r.target.find('?'));
    if (path == "/api/v1/tasks") {
      std::lock_guard lock(mutex);
      posts.push_back({steady_clock::now(), r});
      return posts.size() == 1 ? json_answer(500, R"({"error":{"code":"internal","message":"Down"}})")
                               : json_answer(201, R"({"id":"t)" + std::to_string(posts.size()) + R"("})");
    }
    if (path == "/api/v1/whoami") return json_answer(200, R"({"business_id":"b","user":{"id":"u"}})");
    if (path == "/api/v1/projects") return json_answer(200, "[]");
    if (path == "/api/v1/notifications") return json_answer(200, R"({"unread_count":0,"items":[]})");
    return json_answer(path == "/api/health" ? 503 : 404, "{}");
  }};
  SteppedClock clock{home};
  std::unique_ptr<ScriptedApp> app;

  CaptureRun() {
    if (!keyring.error().empty()) return;
    const auto session = hex_lower(R"({"token":"tok-stored","expires_at":"2999-01-01T00:00:00Z"})");
    // The marker says the token needs no move from an earlier store.
    for (const auto& [account, secret] : Env{{"api-token", session}, {"moved-api-token", "31"}})
      if (!keyring.secret_tool({"store", "--label=x", "xdg:schema", "org.freedesktop.Secret.Generic", "service",
                                kTokensService, "account", account},
                               secret)
               .status.success())
        return;
    app = std::make_unique<ScriptedApp>(home.path() / "home", std::vector<std::string>{},
                                        clock.env({{"CORVESSA_SERVICE_URL", service.url()},
                                                   {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()}}));
  }
  ~CaptureRun() {
    if (app) app->quit();  // before the members its service reads go
  }
  bool send_capture(const std::string& text) {
    return app->send({{"op", "invoke"}, {"window", "capture"}, {"url", "corvessa-app://localhost/capture.html"},
                      {"command", "capture"}, {"args", {{"text", text}}}});
  }
  Json queue_items() {
    auto parsed = json::parse(pellakin::testing::read_file(app->data_dir() / "queue.json"));
    return parsed ? (*parsed)["items"] : Json(nullptr);
  }
  std::vector<Post> sent() {
    std::lock_guard lock(mutex);
    return posts;
  }
};

TEST_F(ClockSteps, AFailedCaptureGoesAtItsBackOffStepAndTheOneBehindAfterIt) {
  for (const Step step : {kDayBack, kDayAhead}) {
    SCOPED_TRACE(step.offset);
    CaptureRun run;
    if (!run.keyring.error().empty()) GTEST_SKIP() << run.keyring.error();
    ASSERT_TRUE(run.app);
    ASSERT_TRUE(run.send_capture("Call the plumber"));
    // Failed once: queued with its back-off set (two seconds for a first failure).
    ASSERT_TRUE(pellakin::testing::eventually([&] {
      const auto items = run.queue_items();
      return items.is_array() && items.size() == 1 && items[0]["attempts"] == 1;
    }));
    run.clock.step(step.offset);
    // Queueing another capture wakes the worker while the first waits out its back-off.
    ASSERT_TRUE(run.send_capture("Water the plants"));
    ASSERT_TRUE(pellakin::testing::eventually(
        [&] { return run.sent().size() == 3 && run.queue_items() == Json::array(); }))
        << run.sent().size() << " " << run.queue_items();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(run.app->next_answer()["ok"], true);

    const auto posts = run.sent();
    auto key = [&](std::size_t n) { return testing::head_value(posts[n].request.head, "Idempotency-Key"); };
    EXPECT_EQ(key(1), key(0));
    EXPECT_NE(key(2), key(0));
    EXPECT_NE(posts[1].request.body.find("Call the plumber"), std::string::npos) << posts[1].request.body;
    EXPECT_NE(posts[2].request.body.find("Water the plants"), std::string::npos) << posts[2].request.body;
    // Not before its step: the back-off counts from the failed answer, which came after its POST.
    EXPECT_GE(std::chrono::duration_cast<milliseconds>(posts[1].at - posts[0].at).count(), 2'000 - 10);
  }
}

}  // namespace
}  // namespace pellakin::desktop
