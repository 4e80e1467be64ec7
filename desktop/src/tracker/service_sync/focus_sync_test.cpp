// Focus sessions through the pages' commands of the scripted program: a tracker that logs what
// it is sent, and a scripted service on 127.0.0.1.
#include "desktop/src/tracker/service_sync/focus_sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/core/hex.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/time/timemath.hpp"
#include "desktop/testing/fake_service.hpp"
#include "desktop/testing/scripted_app.hpp"
#include "desktop/testing/secret_service.hpp"

namespace pellakin::desktop::tracker {
namespace {

using pellakin::testing::TempDir;
constexpr const char* kFocusDataFolder = ".local/share/app.corvessa.desktop";

TEST(FocusSessionRecords, TheServicesSessionIsReadLeniently) {
  const auto full = parse_focus_session(*json::parse(
      R"({"id":"s1","status":"running","planned_minutes":240,"elapsed_seconds":60,"remaining_seconds":12,)"
      R"("started_at":"2026-03-02T10:00:00Z","ends_at":7,"task":{"id":"t","title":"Write"},)"
      R"("project":{"id":"p","name":9},"extra":true})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->planned_minutes, 180u);
  EXPECT_EQ(full->elapsed_seconds, 60u);
  EXPECT_EQ(full->started_at, "2026-03-02T10:00:00Z");
  EXPECT_FALSE(full->ends_at);
  ASSERT_TRUE(full->task);
  EXPECT_EQ(full->task->title, "Write");
  EXPECT_FALSE(full->project);  // a name that is no string
  for (const char* planned : {R"("planned_minutes":"25")", R"("planned_minutes":-3)", R"("planned_minutes":25.5)",
                              R"("other":1)"}) {
    auto s = parse_focus_session(*json::parse(std::string(R"({"id":"s","status":"x",)") + planned + "}"));
    ASSERT_TRUE(s) << planned;
    EXPECT_EQ(s->planned_minutes, 5u) << planned;
  }
  EXPECT_FALSE(parse_focus_session(*json::parse(R"({"id":"s"})")));
  EXPECT_FALSE(parse_focus_session(*json::parse(R"({"id":1,"status":"x"})")));
  EXPECT_FALSE(parse_focus_session(Json(nullptr)));

  // Without a run the session's own start counts, when it reads as a date-time.
  FocusState state;
  state.session = *full;
  state.foreign = true;
  EXPECT_EQ(json::write(focus_status_json(focus_status_snapshot(state))),
            R"({"active":true,"started_ms":1772445600000,"planned_minutes":180,"session":{"id":"s1","status":"running",)"
            R"("planned_minutes":180,"elapsed_seconds":60,"remaining_seconds":12,"started_at":"2026-03-02T10:00:00Z",)"
            R"("ends_at":null,"task":{"id":"t","title":"Write"},"project":null},"local_only":false,"foreign":true,)"
            R"("distractions":0,"message":null})");
  state.session->started_at = "yesterday";
  EXPECT_EQ(focus_status_snapshot(state).started_ms, 0);
  state.run = LocalFocusRun{42, 30};
  const auto with_run = focus_status_snapshot(state);
  EXPECT_EQ(with_run.started_ms, 42);
  EXPECT_EQ(with_run.planned_minutes, 30u);
  EXPECT_FALSE(with_run.local_only);
}

// The focus card counts down from the start it is told: after the wall clock was set, still the
// real time since the start.
TEST(FocusSessionRecords, ALocalRunsStartIsToldSoTheCountdownKeepsTheRealTime) {
  const struct {
    int64_t step;
    int64_t told_start;  // from the recorded start
  } cases[] = {{3'600'000, 3'600'000}, {-3'600'000, -3'600'000}, {86'400'000, 86'400'000}, {1'500, 0}, {-1'500, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    std::atomic<int64_t> wall{1'772'445'600'000}, real{5'000};
    time::SystemClock clock;
    clock.set_wall_source([&] { return wall.load(); });
    clock.set_real_source([&] { return real.load(); });
    FocusState state;
    state.run = LocalFocusRun{wall.load(), 5, real.load()};
    const int64_t started = wall.load();
    wall += 40'000;
    real += 40'000;
    EXPECT_EQ(focus_status_snapshot(state, &clock).started_ms, started);
    wall += c.step;
    const auto told = focus_status_snapshot(state, &clock);
    EXPECT_EQ(told.started_ms, started + c.told_start);
    if (c.told_start != 0) { EXPECT_EQ(told.started_ms + 5 * 60'000 - wall.load(), 5 * 60'000 - 40'000); }
    EXPECT_EQ(focus_status_snapshot(state).started_ms, started);  // as recorded, without a clock
  }
}

// The signed-out account's session leaves the card: one only watched ends, a run timed here goes
// on without it; a local run is left as it was.
TEST(FocusSessionRecords, TheAccountsSessionGoesWithItsSignIn) {
  ServiceFocusSession theirs;
  theirs.id = "fs-1";
  theirs.status = "active";
  theirs.task = FocusTaskRef{"t1", "Quarterly report"};
  const std::optional<std::string> offline = "Offline: focusing locally, not synced.";
  const struct {
    const char* name;
    bool run, session, foreign;
    std::optional<std::string> message;
    bool active;
    std::optional<std::string> after;
  } cases[] = {
      {"watching", false, true, true, std::nullopt, false, std::nullopt},
      {"linked", true, true, false, std::nullopt, true, "Signed out: focusing locally."},
      {"local", true, false, false, offline, true, offline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FocusState state;
    if (c.run) state.run = LocalFocusRun{42, 25};
    if (c.session) state.session = theirs;
    state.foreign = c.foreign;
    state.message = c.message;
    forget_service_focus(state);
    const auto told = focus_status_snapshot(state);
    EXPECT_EQ(told.active, c.active);
    EXPECT_FALSE(told.session);
    EXPECT_FALSE(told.foreign);
    EXPECT_EQ(told.local_only, c.run);
    EXPECT_EQ(told.started_ms, c.run ? 42 : 0);
    EXPECT_EQ(told.message, c.after);
  }
}

struct ScriptedAnswer {
  int status = 200;
  std::string body = "{}";
  int delay_ms = 0;
  bool close = false;  // the connection ends without an answer
};

// The service: answers per "METHOD /path" from a script whose last answer repeats; 404 else.
class FocusService {
 public:
  void script(const std::string& route, std::vector<ScriptedAnswer> answers) {
    std::lock_guard lock(mutex_);
    scripts_[route] = std::deque<ScriptedAnswer>(answers.begin(), answers.end());
  }
  std::vector<testing::FakeRequest> sent(const std::string& method, const std::string& path) {
    std::vector<testing::FakeRequest> out;
    for (auto& r : service.requests())
      if (r.method == method && (r.target == path || r.target.starts_with(path + "?"))) out.push_back(r);
    return out;
  }
  int most_at_once() const { return most_.load(); }

  testing::FakeService service{[this](const testing::FakeRequest& r) -> std::optional<std::string> {
    const auto path = r.target.substr(0, r.target.find('?'));
    ScriptedAnswer a{404, "{}"};
    {
      std::lock_guard lock(mutex_);
      auto it = scripts_.find(r.method + " " + path);
      if (it != scripts_.end() && !it->second.empty()) {
        a = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
      }
    }
    const int now = ++in_flight_;
    for (int seen = most_.load(); now > seen && !most_.compare_exchange_weak(seen, now);) {
    }
    if (a.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
    --in_flight_;
    if (a.close) return std::string();
    return testing::FakeService::answer(a.status, "application/json", a.body);
  }};

 private:
  std::mutex mutex_;
  std::map<std::string, std::deque<ScriptedAnswer>> scripts_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> most_{0};
};

struct FocusAppOptions {
  bool signed_in = false;
  bool recording_tracker = true;
  const char* outcome = "25,2";  // the tracker's answer to FocusStop; null: none
  std::vector<std::string> extra;
  std::string settings;  // time_settings.json
};

// The program with the recording tracker (or the real one), signed in or not.
struct FocusApp {
  TempDir home;
  std::unique_ptr<testing::SecretServiceSession> keyring;
  FocusService fake;
  std::unique_ptr<testing::ScriptedApp> app;
  std::string skip;

  explicit FocusApp(FocusAppOptions o) {
    std::vector<std::pair<std::string, std::string>> env{{"CORVESSA_SERVICE_URL", fake.service.url() + "/"},
                                                         {"TZ", "UTC"}};
    if (!o.settings.empty()) home.write("home/" + std::string(kFocusDataFolder) + "/time_settings.json", o.settings);
    if (o.signed_in) {
      keyring = std::make_unique<testing::SecretServiceSession>(home.path() / "keyring");
      if (!keyring->error().empty()) {
        skip = keyring->error();
        return;
      }
      const auto session = hex_lower(R"({"token":"tok-focus","expires_at":"2999-01-01T00:00:00Z"})");
      for (const auto& [account, secret] :
           std::vector<std::pair<std::string, std::string>>{{"api-token", session}, {"moved-api-token", "31"}})
        if (!keyring->secret_tool({"store", "--label=x", "service", "app.corvessa.desktop.tokens", "account", account},
                                  secret)
                 .status.success()) {
          skip = "secret-tool store failed";
          return;
        }
      env.emplace_back("DBUS_SESSION_BUS_ADDRESS", keyring->bus_address());
    }
    std::vector<std::string> args = o.extra;
    if (o.recording_tracker) {
      args.insert(args.end(), {"--script-tracker", "record", "--script-tracker-log", (home / "tracker.log").string()});
      if (o.outcome) args.insert(args.end(), {"--script-tracker-outcome", o.outcome});
    }
    app = std::make_unique<testing::ScriptedApp>(home.path() / "home", args, env);
  }
  Json invoke(const std::string& command, Json args = Json::object()) {
    return app->request(testing::tray_call(command, std::move(args)));
  }
  Json ok_value(const std::string& command, Json args = Json::object()) {
    auto answer = invoke(command, std::move(args));
    EXPECT_EQ(answer["ok"], true) << command << " " << answer;
    return answer["value"];
  }
  std::string tracker_log() const { return pellakin::testing::read_file(home / "tracker.log"); }
  std::size_t capture_events() {
    std::size_t n = 0;
    const auto answer = app->request({{"op", "events"}});
    for (const auto& e : answer["events"])
      n += e["name"] == "time-changed" && e["window"] == "capture";
    return n;
  }
  ~FocusApp() {
    if (!app) return;
    app->request({{"op", "quit"}});
    app->wait();
  }
};

Json idle_status(Json message) {
  return Json{{"active", false}, {"started_ms", 0}, {"planned_minutes", 0},   {"session", nullptr},
              {"local_only", false}, {"foreign", false}, {"distractions", 0}, {"message", std::move(message)}};
}

TEST(FocusCommands, SignedOutASessionRunsLocallyAndTheTrackerTimesIt) {
  FocusApp run({});
  ASSERT_EQ(run.invoke("open_capture")["ok"], true);
  const auto before = time::epoch_ms_now();
  const Json started = run.ok_value("focus_start", {{"plannedMinutes", 4}});
  const auto after = time::epoch_ms_now();
  ASSERT_TRUE(started["started_ms"].is_number_integer()) << started;
  const int64_t at = started["started_ms"].get<int64_t>();
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  EXPECT_EQ(json::write(started), R"({"active":true,"started_ms":)" + std::to_string(at) +
                                      R"(,"planned_minutes":5,"session":null,"local_only":true,"foreign":false,)"
                                      R"("distractions":0,"message":"Signed out: focusing locally."})");
  // The tracker's thread logs on its own time.
  EXPECT_TRUE(pellakin::testing::eventually([&] { return run.tracker_log() == "Settings\nFocusStart 5\n"; }))
      << run.tracker_log();
  EXPECT_NE(pellakin::testing::read_file(run.app->data_dir() / "time_settings.json").find("\"planned_min\": 5"),
            std::string::npos);
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.capture_events() == 1; }));

  // A second start changes nothing and tells nobody; bad arguments are refused before anything.
  EXPECT_EQ(run.ok_value("focus_start", {{"plannedMinutes", 30}, {"taskId", "t"}}), started);
  for (const Json& bad : {Json{{"plannedMinutes", -5}}, Json{{"plannedMinutes", 25.5}}, Json{{"plannedMinutes", "25"}},
                          Json::object(), Json{{"plannedMinutes", 25}, {"taskId", 7}}}) {
    EXPECT_EQ(run.invoke("focus_start", bad)["ok"], false) << bad;
  }
  EXPECT_EQ(run.invoke("focus_complete")["ok"], false);
  EXPECT_EQ(run.invoke("focus_status")["ok"], false);
  EXPECT_EQ(run.ok_value("focus_status", {{"refresh", true}}), started);
  EXPECT_EQ(run.tracker_log(), "Settings\nFocusStart 5\n");

  const Json done = run.ok_value("focus_complete", {{"completeTask", true}});
  EXPECT_EQ(done, idle_status("25 min focused, 2 distraction nudges."));
  EXPECT_EQ(run.tracker_log(), "Settings\nFocusStart 5\nFocusStop completed\n");
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.capture_events() == 2; }));

  EXPECT_EQ(run.ok_value("focus_start", {{"plannedMinutes", 4294967295u}})["planned_minutes"], 180);
  EXPECT_EQ(run.ok_value("focus_abandon"), idle_status(nullptr));
  EXPECT_EQ(run.ok_value("focus_tasks"), Json::array());
  EXPECT_EQ(json::write(run.ok_value("time_sync_status")),
            R"({"enabled":false,"signed_in":false,"last_ok_ms":null,"last_error":null})");
  std::vector<std::string> keys;
  const Json status = run.ok_value("time_status");
  for (const auto& [k, v] : status.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"supported", "settings", "capturing", "paused", "error", "last_flush_ms"}));
  // Nothing of it reached the service.
  EXPECT_TRUE(run.fake.sent("POST", "/api/v1/focus/start").empty());
  EXPECT_TRUE(run.fake.sent("GET", "/api/v1/tasks").empty());
}

TEST(FocusCommands, ASilentTrackerGivesNoSummaryAndTheSessionStillEnds) {
  FocusApp run({.outcome = nullptr});
  run.ok_value("focus_start", {{"plannedMinutes", 25}});
  // The tracker holds FocusStop unanswered: the wait gives up after 5 s.
  EXPECT_EQ(run.ok_value("focus_complete", {{"completeTask", false}}), idle_status(nullptr));
  EXPECT_EQ(run.tracker_log(), "Settings\nFocusStart 25\nFocusStop completed\n");
}

// A few of the usual bounds, for waits that span several presence periods.
bool eventually_long(const std::function<bool()>& done) {
  for (int round = 0; round < 6; ++round)
    if (pellakin::testing::eventually(done)) return true;
  return false;
}

constexpr const char* kServiceSession =
    R"({"data":{"session":{"id":"s1","status":"running","planned_minutes":25,"elapsed_seconds":0,)"
    R"("remaining_seconds":1500,"started_at":"2026-03-02T10:00:00Z"}}})";

std::string body_of(const std::vector<testing::FakeRequest>& sent, std::size_t i) {
  return i < sent.size() ? sent[i].body : "(none)";
}

TEST(FocusCommands, SignedInTheServiceMirrorsTheSessionAndEveryRefusalBecomesAMessage) {
  FocusApp run({.signed_in = true, .extra = {"--script-shortcuts", "on"}});
  if (!run.skip.empty()) GTEST_SKIP() << run.skip;
  auto& fake = run.fake;
  fake.script("POST /api/v1/focus/start", {{200, kServiceSession},
                                           {409, R"({"error":{"message":"busy"}})"},
                                           {200, R"({"data":{}})"},
                                           {500, R"({"error":{"message":"boom"}})"},
                                           {200, "", 0, true},
                                           {200, kServiceSession, 1'500}});
  fake.script("POST /api/v1/focus/complete", {{200, "{}"}, {500, R"({"error":{"message":"down"}})"}});
  fake.script("GET /api/v1/focus/current", {{500, R"({"error":{"message":"no"}})"}});

  // Linked: the service's session, its body with the task only.
  Json linked = run.ok_value("focus_start", {{"plannedMinutes", 25}, {"taskId", "t1"}, {"projectId", "p1"}});
  EXPECT_EQ(linked["local_only"], false) << linked;
  EXPECT_EQ(linked["session"]["id"], "s1");
  EXPECT_TRUE(linked["message"].is_null());
  EXPECT_EQ(body_of(fake.sent("POST", "/api/v1/focus/start"), 0), R"({"planned_minutes":25,"task_id":"t1"})");
  EXPECT_EQ(run.ok_value("focus_complete", {{"completeTask", true}})["message"], "25 min focused, 2 distraction nudges.");
  EXPECT_EQ(body_of(fake.sent("POST", "/api/v1/focus/complete"), 0), R"({"session_id":"s1","complete_task":true})");

  // 409 and an unreadable current session: beside it, and left alone at the end.
  Json beside = run.ok_value("focus_start", {{"plannedMinutes", 25}, {"taskId", ""}, {"projectId", "p1"}});
  EXPECT_EQ(body_of(fake.sent("POST", "/api/v1/focus/start"), 1), R"({"planned_minutes":25,"project_id":"p1"})");
  EXPECT_EQ(beside["foreign"], true) << beside;
  EXPECT_EQ(beside["local_only"], true);
  EXPECT_TRUE(beside["session"].is_null());
  EXPECT_EQ(beside["message"],
            "A focus session is already open in Corvessa. Tracking locally; the open session is left alone.");
  EXPECT_EQ(fake.sent("GET", "/api/v1/focus/current").size(), 1u);
  EXPECT_EQ(run.ok_value("focus_complete", {{"completeTask", true}})["message"],
            "The session open in Corvessa was left as it is.");
  EXPECT_EQ(fake.sent("POST", "/api/v1/focus/complete").size(), 1u);

  // Answered without a session, refused, dropped: local, each with its sentence.
  const struct {
    const char* message;
  } local[] = {{"Focusing locally. Corvessa said: The server answered without a session"},
               {"Focusing locally. Corvessa said: boom"},
               {"Offline: focusing locally, not synced."}};
  for (const auto& c : local) {
    Json started = run.ok_value("focus_start", {{"plannedMinutes", 10}});
    EXPECT_EQ(started["message"], c.message) << started;
    EXPECT_EQ(started["local_only"], true);
    EXPECT_EQ(run.ok_value("focus_abandon"), idle_status(nullptr));  // no session: nothing to tell
  }
  EXPECT_TRUE(fake.sent("POST", "/api/v1/focus/abandon").empty());

  // The shortcut starts with the remembered choice while the page asks too: one request.
  const auto starts = fake.sent("POST", "/api/v1/focus/start").size();
  ASSERT_EQ(run.app->request({{"op", "shortcut"}, {"accelerator", "ctrl+alt+f"}})["ok"], true);
  ASSERT_TRUE(pellakin::testing::eventually(
      [&] { return fake.sent("POST", "/api/v1/focus/start").size() == starts + 1; }));
  Json twice = run.ok_value("focus_start", {{"plannedMinutes", 60}});
  EXPECT_EQ(twice["session"]["id"], "s1") << twice;
  EXPECT_EQ(twice["planned_minutes"], 10);
  EXPECT_EQ(fake.sent("POST", "/api/v1/focus/start").size(), starts + 1);
  EXPECT_EQ(body_of(fake.sent("POST", "/api/v1/focus/start"), starts), R"({"planned_minutes":10})");
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    return run.app->request({{"op", "notifications"}})["notifications"].size() == 1;
  }));
  EXPECT_EQ(run.app->request({{"op", "notifications"}})["notifications"][0],
            (Json{{"title", "Focus started"}, {"body", "10 minutes. Ctrl+Alt+F ends it."}}));
  // The service fails the completion: saved here, idle.
  EXPECT_EQ(run.ok_value("focus_complete", {{"completeTask", false}}), idle_status("Saved locally. Corvessa: down"));
  EXPECT_EQ(body_of(fake.sent("POST", "/api/v1/focus/complete"), 1), R"({"session_id":"s1"})");

  // A refresh while idle finds a session of another device; one with the same id keeps it so.
  fake.script("GET /api/v1/focus/current", {{200, kServiceSession}});
  const auto reads = fake.sent("GET", "/api/v1/focus/current").size();
  EXPECT_EQ(run.ok_value("focus_status", {{"refresh", false}}), idle_status("Saved locally. Corvessa: down"));
  EXPECT_EQ(fake.sent("GET", "/api/v1/focus/current").size(), reads);
  Json watching = run.ok_value("focus_status", {{"refresh", true}});
  EXPECT_EQ(watching["active"], true) << watching;
  EXPECT_EQ(watching["foreign"], true);
  EXPECT_EQ(watching["started_ms"], 1772445600000);
  EXPECT_EQ(watching["planned_minutes"], 25);
  fake.script("GET /api/v1/focus/current", {{200, R"({"data":{"session":null}})"}});
  EXPECT_EQ(run.ok_value("focus_status", {{"refresh", true}}), idle_status("Saved locally. Corvessa: down"));

  // The task list: only open, readable tasks, titles cut to 140 characters.
  const std::string long_title(150, 'e');
  fake.script("GET /api/v1/tasks",
              {{200, R"({"data":[{"id":"a","title":"done one","completed":true},{"id":"b","title":"x","status":"done"},)"
                     R"({"id":"c"},7,{"id":"d","title":")" + long_title + R"(","project_id":"p","status":"Done"},)"
                     R"({"id":"e","title":"é","status":3,"completed":"yes"}]})"},
               {500, R"({"error":{"message":"boom"}})"},
               {401, R"({"error":{"message":"no"}})"}});
  EXPECT_EQ(json::write(run.ok_value("focus_tasks")),
            R"([{"id":"d","title":")" + std::string(140, 'e') +
                R"(","project_id":"p","status":"Done"},{"id":"e","title":"é","project_id":null,"status":"todo"}])");
  EXPECT_EQ(fake.sent("GET", "/api/v1/tasks")[0].target, "/api/v1/tasks?status=todo%2Cin_progress&limit=50");
  const auto refused = run.invoke("focus_tasks");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused.dump().find("boom"), std::string::npos) << refused;
  EXPECT_EQ(run.ok_value("focus_tasks"), Json::array());
}

TEST(FocusCommands, PresenceIsPostedEveryPeriodWhileAllFiveHoldAndNeverTwiceAtOnce) {
  FocusApp run({.signed_in = true,
                .recording_tracker = false,
                .extra = {"--presence-period-ms", "1000"},
                .settings = R"({"enabled":true,"support_presence":true})"});
  if (!run.skip.empty()) GTEST_SKIP() << run.skip;
  auto& fake = run.fake;
  fake.script("POST /api/v1/support/working", {{200, "{}"}, {500, R"({"error":{"message":"x"}})"}, {200, "{}", 3'000}, {200, "{}"}});
  // The first at once, then each period; an error answer changes nothing.
  ASSERT_TRUE(eventually_long([&] { return fake.sent("POST", "/api/v1/support/working").size() >= 5; }));
  const auto sent = fake.sent("POST", "/api/v1/support/working");
  for (const auto& r : sent) EXPECT_EQ(r.body, "{}");
  // The slow answer was waited for: never two at once.
  EXPECT_EQ(fake.most_at_once(), 1);

  // Switched off: the next tick sends nothing; on again, it goes on.
  ASSERT_EQ(run.invoke("time_set_support_presence", {{"enabled", false}})["ok"], true);
  const auto at_off = fake.sent("POST", "/api/v1/support/working").size();
  std::this_thread::sleep_for(std::chrono::milliseconds(2'500));  // two periods with nothing to send
  EXPECT_LE(fake.sent("POST", "/api/v1/support/working").size(), at_off + 1);  // one may have been on its way
  const auto before_on = fake.sent("POST", "/api/v1/support/working").size();
  ASSERT_EQ(run.invoke("time_set_support_presence", {{"enabled", true}})["ok"], true);
  EXPECT_TRUE(eventually_long([&] { return fake.sent("POST", "/api/v1/support/working").size() > before_on; }));
}

}  // namespace
}  // namespace pellakin::desktop::tracker
