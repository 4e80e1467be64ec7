// Switching agents on and off through the program itself: the scripted shell, a real Secret
// Service on the test's own bus, a scripted service on 127.0.0.1 and the scripted runner of
// tests/fakes as the engine child.
#include "desktop/src/agents/switch_on/agents_switch_on.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/core/hex.hpp"
#include "base/fs/files.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/sanitizer_report.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/auth/keychain_slot.hpp"
#include "desktop/testing/desktop_session.hpp"
#include "desktop/testing/fake_service.hpp"
#include "desktop/testing/scripted_app.hpp"
#include "desktop/testing/service_app_run.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::eventually;

http::HttpResponse enrol_answer(long status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return http::HttpResponse{status, std::move(headers), std::move(body)};
}

std::string enrol_outcome_text(const EnrolOutcome& outcome) {
  if (auto* token = std::get_if<std::string>(&outcome)) return "token " + *token;
  const auto& error = std::get<EnrolError>(outcome);
  return error.debug() + ": " + error.message();
}

TEST(EnrolAnswers, EachAnswerGivesItsOutcome) {
  const std::string incomplete = "Other(\"The server's answer was incomplete.\"): The server's answer was incomplete.";
  const std::vector<std::pair<http::HttpResponse, std::string>> cases = {
      {enrol_answer(201, R"({"token":"rt-2","id":1})"), "token rt-2"},
      {enrol_answer(200, R"({"token":"rt-3"})"), "token rt-3"},
      {enrol_answer(201, R"({"token":"a b"})"), incomplete},
      {enrol_answer(201, R"({"token":""})"), incomplete},
      {enrol_answer(201, R"({"token":")" + std::string(513, 'a') + "\"}"), incomplete},
      {enrol_answer(201, R"({"token":5})"), incomplete},
      {enrol_answer(201, "not json"), incomplete},
      {enrol_answer(400, ""),
       "Refused: That took too long or the request was no longer valid. Click Run agents on this computer again."},
      {enrol_answer(401, ""), "SignedOut: Your session ended. Sign in again, then switch agents on."},
      {enrol_answer(403, ""), "AgentsOff: Agents are not enabled on this account."},
      {enrol_answer(404, ""), "NotEnabled: The desktop app is not enabled on this account."},
      {enrol_answer(429, "", {{"retry-after", "0"}}), "RateLimited(Some(0)): Too many attempts. Try again in 1 min."},
      {enrol_answer(429, "", {{"retry-after", "61"}}), "RateLimited(Some(61)): Too many attempts. Try again in 2 min."},
      {enrol_answer(429, "", {{"retry-after", "120"}}), "RateLimited(Some(120)): Too many attempts. Try again in 2 min."},
      {enrol_answer(429, "", {{"retry-after", " +30 "}}), "RateLimited(Some(30)): Too many attempts. Try again in 1 min."},
      {enrol_answer(429, "", {{"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"}}),
       "RateLimited(None): Too many attempts. Wait a few minutes and try again."},
      {enrol_answer(429, "", {{"retry-after", "6\x01"}}),
       "RateLimited(None): Too many attempts. Wait a few minutes and try again."},
      {enrol_answer(429, ""), "RateLimited(None): Too many attempts. Wait a few minutes and try again."},
      {enrol_answer(500, ""),
       "Other(\"Agents were not switched on (server answered 500).\"): Agents were not switched on (server answered 500)."},
      {enrol_answer(202, "{}"),
       "Other(\"Agents were not switched on (server answered 202).\"): Agents were not switched on (server answered 202)."},
  };
  for (const auto& [answer, expected] : cases)
    EXPECT_EQ(enrol_outcome_text(classify_enrol_answer(answer)), expected) << answer.status << " " << answer.body;
  EXPECT_EQ(enrol_outcome_text(classify_enrol_answer(std::unexpected(http::HttpFailure{}))),
            "Network: Couldn't reach Corvessa. Check your connection and try again.");
}

std::string fake_runner_program() {
  return testing::source_path(__FILE__).parent_path().string() + "/../../../tests/fakes/fake_runner.sh";
}

// The service's enrol answer can be changed; everything else answers as a quiet account.
class SwitchOnRun : public testing::ServiceAppRun {
 public:
  SwitchOnRun() : ServiceAppRun([this](const testing::FakeRequest& r) { return route(r); }) {}
  ~SwitchOnRun() override { quit(); }  // before the answers its service reads go
  std::filesystem::path engine_dir() const { return data_dir() / "engine"; }

  // The account check answers only once the engine started at launch read its configuration, so
  // a switch-off the check causes always has an engine to stop.
  void hold_whoami_until_the_engine_runs() { hold_whoami_ = true; }
  void set_enrol(std::string raw) {
    std::lock_guard lock(mutex_);
    enrol_ = std::move(raw);
  }
  void store(const std::string& account, const std::string& value) { store_token(account, value); }
  std::optional<std::string> stored(const std::string& account) { return stored_token(account); }
  void start(const std::string& plan = "leak") {
    std::filesystem::create_directories(engine_dir());
    ASSERT_TRUE(fs::write_file_atomic(engine_dir() / "plan", plan));
    start_app({"--engine-program", fake_runner_program()});
  }
  void navigate(const std::string& url) { app->request({{"op", "navigate"}, {"window", "main"}, {"url", url}}); }
  size_t dialogs_shown() { return app->request({{"op", "dialogs"}})["shown"].size(); }
  // The switch-on request, asked again while an earlier one keeps it rate limited, until its
  // confirmation was shown (and answered with `answer`).
  bool ask_switch_on(const std::string& code, const std::string& answer) {
    app->request({{"op", "dialogs"}, {"answers", {answer}}});
    const size_t before = dialogs_shown();
    int tries = 0;
    return eventually([&] {
      if (tries++ % 20 == 0) navigate("corvessa://runner/enable?code=" + code);
      return dialogs_shown() > before;
    });
  }
  std::vector<testing::FakeRequest> enrols() {
    std::vector<testing::FakeRequest> out;
    for (auto& r : service_requests())
      if (r.target == "/api/desktop/runner/enrol") out.push_back(r);
    return out;
  }
  std::string recorded(const std::string& name) {
    std::error_code ec;
    if (!std::filesystem::exists(engine_dir() / name, ec)) return {};
    return pellakin::testing::read_file(engine_dir() / name);
  }
  Json notifications() { return app->request({{"op", "notifications"}})["notifications"]; }
  size_t tray_events(const std::string& name) {
    size_t n = 0;
    const Json answer = app->request({{"op", "events"}, {"window", "tray"}});
    for (const auto& e : answer["events"]) n += e.value("name", "") == name;
    return n;
  }

  // The scripted runner's status line, and lines it prints after the next line it reads.
  void set_status(const std::string& line) {
    std::filesystem::create_directories(engine_dir());
    ASSERT_TRUE(fs::write_file_atomic(engine_dir() / "status", line + "\n"));
  }
  void say(const std::string& lines) { ASSERT_TRUE(fs::write_file_atomic(engine_dir() / "say", lines)); }
  bool row_shown(const std::string& id) {
    return eventually([&] {
      const Json menu = app->request({{"op", "menu-rows"}});
      for (const auto& row : menu["rows"])
        if (row.value("id", "") == id) return true;
      return false;
    });
  }
  Json press(const std::string& id) { return app->request({{"op", "menu"}, {"tray", true}, {"id", id}}); }
  Json dialogs(Json answers = Json::array()) { return app->request({{"op", "dialogs"}, {"answers", std::move(answers)}}); }
  bool engine_read(const std::string& line) {
    return eventually([&] { return recorded("stdin.1").find(line) != std::string::npos; });
  }

 private:
  std::optional<std::string> route(const testing::FakeRequest& r) {
    auto path = r.target.substr(0, r.target.find('?'));
    if (path == "/api/v1/whoami" && hold_whoami_)
      (void)eventually([&] { return !recorded("stdin.1").empty(); });
    std::lock_guard lock(mutex_);
    if (path == "/api/desktop/runner/enrol") return enrol_;
    if (path == "/api/v1/whoami") return testing::FakeService::answer(200, "application/json", R"({"business_id":"b","user":{"id":"u"}})");
    if (path == "/api/v1/notifications")
      return testing::FakeService::answer(200, "application/json", R"({"unread_count":0,"items":[]})");
    if (path == "/api/v1/projects") return testing::FakeService::answer(200, "application/json", "[]");
    return testing::FakeService::answer(404, "application/json", "{}");
  }

  std::mutex mutex_;
  std::atomic<bool> hold_whoami_ = false;
  std::string enrol_ = testing::FakeService::answer(500, "application/json", "{}");
};

const std::string kSwitchOnSession = R"({"token":"tok-session-9","expires_at":"2999-01-01T00:00:00Z"})";

TEST(AgentsSwitchOn, TheEngineRunsAtLaunchAndANewCredentialRestartsIt) {
  SwitchOnRun run;
  if (!run.unavailable().empty()) GTEST_SKIP() << run.unavailable();
  run.store("api-token", kSwitchOnSession);
  run.store("runner-token", "rt-secret-1");
  run.start();
  ASSERT_EQ(run.app->started_error(), "");
  // Signed in with a credential: the engine child starts at launch in its own folder.
  ASSERT_TRUE(eventually([&] { return run.recorded("stdin.1").find("\"runner_token\":\"rt-secret-1\"") != std::string::npos; }));
  EXPECT_EQ(run.recorded("argv.1"), "runner\n--data-dir\n" + run.engine_dir().string() +
                                        "\n--vault-service\napp.corvessa.desktop.engine\n");
  EXPECT_NE(run.recorded("stdin.1").find("\"url\":\"" + run.url() + "\""), std::string::npos);
  // The tray's agents rows follow the engine.
  ASSERT_TRUE(eventually([&] {
    const Json menu = run.app->request({{"op", "menu-rows"}});
    for (const auto& row : menu["rows"])
      if (row.value("id", "") == "agents-status") return true;
    return false;
  }));
  run.app->request({{"op", "tray-click"}, {"x", 100.0}, {"y", 0.0}});

  // Cancelled: no request.
  const std::string code(43, 'K');
  run.navigate(run.url() + "/dashboard");
  ASSERT_TRUE(run.ask_switch_on(code, "Cancel"));
  ASSERT_TRUE(run.log_has("agents: not confirmed"));
  EXPECT_TRUE(run.enrols().empty());
  auto shown = run.app->request({{"op", "dialogs"}})["shown"];
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["title"], "Run agents on this computer?");
  EXPECT_EQ(shown[0]["text"], "Your agents from 127.0.0.1 will work on this computer with your Claude Code while Corvessa is open.");
  EXPECT_EQ(shown[0]["buttons"], (Json{"Run agents", "Cancel"}));
  // A question, not a warning: Return answers "Run agents".
  EXPECT_EQ(shown[0]["style"], "informational");
  EXPECT_EQ(shown[0]["default"], 0);

  // Too many attempts: the service's wait in minutes.
  run.set_enrol(testing::FakeService::answer(429, "application/json", "{}", "Retry-After: 61\r\n"));
  ASSERT_TRUE(run.ask_switch_on(code, "Run agents"));
  const Json too_many = {{"title", "Agents were not switched on"}, {"body", "Too many attempts. Try again in 2 min."}};
  ASSERT_TRUE(eventually([&] {
    auto shown = run.notifications();
    return std::find(shown.begin(), shown.end(), too_many) != shown.end();
  }));
  EXPECT_TRUE(run.log_has("agents: not switched on (RateLimited(Some(61)))"));

  // A new credential: the old engine is stopped, the new one starts unpaused with it.
  run.set_enrol(testing::FakeService::answer(201, "application/json", R"({"token":"rt-secret-2"})"));
  ASSERT_TRUE(run.ask_switch_on(code, "Run agents"));
  ASSERT_TRUE(run.log_has("agents: switched on"));
  auto enrols = run.enrols();
  ASSERT_EQ(enrols.size(), 2u);
  EXPECT_EQ(enrols[1].method, "POST");
  EXPECT_NE(enrols[1].head.find("Authorization: Bearer tok-session-9\r\n"), std::string::npos);
  auto install_id = json::parse(pellakin::testing::read_file(run.data_dir() / "state.json"))->at("install_id");
  EXPECT_EQ(enrols[1].body, json::write(Json{{"code", code}, {"install_id", install_id}}));
  EXPECT_TRUE(run.recorded("stdin.1").ends_with("{\"type\":\"stop\"}\n"));
  EXPECT_EQ(run.stored("runner-token"), "rt-secret-2");
  EXPECT_EQ(run.stored("runner-subject"), "b:u");  // the enrolling account
  EXPECT_EQ(pellakin::testing::read_file(run.data_dir() / "runner.json"), "{\n  \"keep_awake\": false,\n  \"paused\": false\n}");
  ASSERT_TRUE(eventually([&] { return run.recorded("stdin.2").find("\"runner_token\":\"rt-secret-2\"") != std::string::npos; }));
  EXPECT_EQ(run.log().find("exit code 3"), std::string::npos);
  EXPECT_GT(run.tray_events("agents-changed"), 0u);

  // Switched off from the page: the engine ends and the credential is gone.
  run.navigate("corvessa://runner/disable");
  ASSERT_TRUE(run.log_has("agents: switched off on this computer"));
  EXPECT_TRUE(run.recorded("stdin.2").ends_with("{\"type\":\"stop\"}\n"));
  EXPECT_FALSE(run.stored("runner-token"));
  EXPECT_FALSE(run.stored("runner-subject"));

  // The engine printed both tokens and a bearer header on its standard error.
  ASSERT_TRUE(run.log_has("engine| got [redacted] for the service"));
  const auto log = run.log();
  for (const char* secret : {"rt-secret-1", "rt-secret-2", "sess-abc-123", "tok-session-9"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST(AgentsSwitchOn, AWhoamiOfAnotherAccountSwitchesAgentsOff) {
  SwitchOnRun run;
  if (!run.unavailable().empty()) GTEST_SKIP() << run.unavailable();
  run.store("api-token", kSwitchOnSession);
  run.store("runner-token", "rt-secret-1");
  run.store("runner-subject", "b:someone-else");
  run.hold_whoami_until_the_engine_runs();
  run.start("serve");
  ASSERT_EQ(run.app->started_error(), "");
  ASSERT_TRUE(run.log_has("agents: this computer's runner belongs to another account; switching agents off"));
  ASSERT_TRUE(eventually([&] { return !run.stored("runner-token"); }));
  EXPECT_FALSE(run.stored("runner-subject"));
  // The engine started at launch was told to stop.
  EXPECT_TRUE(eventually([&] { return run.recorded("stdin.1").ends_with("{\"type\":\"stop\"}\n"); }))
      << run.recorded("stdin.1");
}

// A sanitizer's report of the engine reaches the desktop's log, and the scripted program's
// fixture hands it on as the program ends, which fails a test unless, as here, it is caught.
std::vector<std::string> caught_reports;
struct CatchFaultReports {
  pellakin::testing::FaultReporter kept = pellakin::testing::fault_reporter;
  CatchFaultReports() {
    caught_reports.clear();
    pellakin::testing::fault_reporter = [](const std::string& program, const std::string& report) {
      caught_reports.push_back(program + ": " + report);
    };
  }
  ~CatchFaultReports() { pellakin::testing::fault_reporter = kept; }
};

TEST(AgentsSwitchOn, AFaultTheEngineReportsFailsTheTestThatRanIt) {
  CatchFaultReports catching;
  {
    SwitchOnRun run;
    if (!run.unavailable().empty()) GTEST_SKIP() << run.unavailable();
    run.store("api-token", kSwitchOnSession);
    run.store("runner-token", "rt-secret-1");
    run.start("fault");
    ASSERT_EQ(run.app->started_error(), "");
    ASSERT_TRUE(run.log_has("ERROR: AddressSanitizer: heap-use-after-free"));
    EXPECT_TRUE(caught_reports.empty());  // read once the program ends
  }
  ASSERT_EQ(caught_reports.size(), 1u);
  EXPECT_TRUE(caught_reports[0].starts_with("corvessa-desktop-scripted: ")) << caught_reports[0];
  EXPECT_NE(caught_reports[0].find("heap-use-after-free on address 0x602000000010"), std::string::npos) << caught_reports[0];
}

// Switched off while the keyring is locked (its prompt declined): the credential cannot go yet,
// which is said once; the next start, the keyring open, starts no engine and removes it.
TEST(AgentsSwitchOn, ASwitchOffBehindALockedKeyringHoldsAtTheNextStart) {
  SwitchOnRun run;
  if (!run.unavailable().empty()) GTEST_SKIP() << run.unavailable();
  pellakin::testing::TempDir screen;
  testing::DesktopSession session(screen / "desktop");
  ASSERT_EQ(session.error(), "");
  run.store("api-token", kSwitchOnSession);
  run.store("runner-token", "rt-secret-1");
  ASSERT_EQ(run.keyring().restart_locked(session.display()), "");
  const auto mark = run.data_dir() / "agents_off";
  const Json kept = {{"title", "Agents are off on this computer"},
                     {"body", "The keyring is locked, so the agents' key stays in it for now. It is removed once the "
                              "keyring is open; agents stay off until you switch them on again."}};
  {
    run.start("serve");
    ASSERT_TRUE(testing::decline_keyring_prompt(session));
    run.navigate(run.url() + "/dashboard");
    run.navigate("corvessa://runner/disable");
    ASSERT_TRUE(run.log_has("agents: switched off on this computer"));
    ASSERT_TRUE(eventually([&] {
      auto shown = run.notifications();
      return std::count(shown.begin(), shown.end(), kept) == 1;
    })) << run.notifications() << run.log();
    EXPECT_TRUE(std::filesystem::exists(mark));
    run.quit();
  }
  ASSERT_EQ(run.keyring().restart_unlocked(), "");
  ASSERT_EQ(run.stored("runner-token"), "rt-secret-1");
  run.start("serve");
  ASSERT_TRUE(run.log_has("agents: switched off on this computer; the engine is not started")) << run.log();
  EXPECT_TRUE(eventually([&] { return !run.stored("runner-token"); }));
  EXPECT_EQ(run.app->request(testing::tray_call("auth_status"))["value"]["signed_in"], true);
  EXPECT_EQ(run.recorded("starts"), "");  // no engine, so nothing took agent work
  EXPECT_TRUE(std::filesystem::exists(mark));  // only a switch-on removes it
  EXPECT_EQ(run.notifications().size(), 0u) << run.notifications();

  // A switch-on takes the mark away, and its credential runs.
  run.set_enrol(testing::FakeService::answer(201, "application/json", R"({"token":"rt-secret-2"})"));
  run.navigate(run.url() + "/dashboard");
  ASSERT_TRUE(run.ask_switch_on(std::string(43, 'K'), "Run agents"));
  ASSERT_TRUE(run.log_has("agents: switched on"));
  ASSERT_TRUE(eventually([&] { return run.recorded("stdin.1").find("\"runner_token\":\"rt-secret-2\"") != std::string::npos; }));
  EXPECT_FALSE(std::filesystem::exists(mark));
}

// The tray's engine controls through the program and the scripted runner: the consent, the
// access levels and the engine's question about Dev's folder.
TEST(OwnerControls, ConsentAccessAndTheEnginesFolderQuestionReachTheEngine) {
  SwitchOnRun run;
  if (!run.unavailable().empty()) GTEST_SKIP() << run.unavailable();
  run.store("api-token", kSwitchOnSession);
  run.store("runner-token", "rt-secret-1");
  const std::string supported =
      R"("type":"status","state":"online","computer_use_supported":true,"computer_use":false,)"
      R"("computer_access_supported":true,"dev_supported":true,"dev_folder":null)";
  run.set_status("{" + supported + R"(,"computer_access":"full"})");
  run.start("serve");
  ASSERT_EQ(run.app->started_error(), "");
  ASSERT_TRUE(run.row_shown("agents-computer-use"));

  // Consent: one dialog however often the row is chosen; the engine refuses without a word.
  ASSERT_EQ(run.press("agents-computer-use")["ok"], true);
  ASSERT_TRUE(eventually([&] { return run.dialogs()["open"] == 1; }));
  run.press("agents-computer-use");
  EXPECT_EQ(run.dialogs()["shown"].size(), 1u);
  EXPECT_EQ(run.dialogs()["shown"][0]["title"], "Let Corvessa assistants use this computer?");
  run.say(R"({"type":"set_result","field":"computer_use","ok":false})" "\n");
  run.dialogs({"Allow"});
  ASSERT_TRUE(run.engine_read("{\"type\":\"set\",\"computer_use\":true}\n{\"type\":\"status\"}\n"));
  ASSERT_TRUE(eventually([&] { return run.dialogs()["shown"].size() == 2; }));
  auto refusal = run.dialogs({"OK"})["shown"][1];
  EXPECT_EQ(refusal["title"], "The setting was not changed");
  EXPECT_EQ(refusal["text"], "The setting could not be changed.");

  // At full access, the whole-computer row lowers it at once; the engine then reports protected.
  run.set_status("{" + supported + R"(,"computer_access":"protected"})");
  run.press("agents-computer-access");
  ASSERT_TRUE(run.engine_read("{\"type\":\"set\",\"computer_access\":\"whole\"}\n{\"type\":\"status\"}\n"));
  EXPECT_EQ(run.dialogs()["shown"].size(), 2u);
  // From protected, full access asks first; cancelled, nothing is sent.
  ASSERT_TRUE(eventually([&] {
    run.press("agents-full-access");
    return run.dialogs()["shown"].size() == 3;
  }));
  EXPECT_EQ(run.dialogs()["shown"][2]["title"], "Give Dev full access to this computer?");
  run.dialogs({"Cancel"});
  ASSERT_TRUE(run.log_has("agents: computer access Full not confirmed"));
  EXPECT_EQ(run.recorded("stdin.1").find("\"computer_access\":\"full\""), std::string::npos);

  // The engine asks for a project folder: the chooser says so, and the checked folder goes back.
  const auto project = run.data_dir().parent_path().parent_path().parent_path() / "Projects/app";
  std::filesystem::create_directories(project);
  run.say(R"({"type":"ask","what":"dev_folder","id":"q-1"})" "\n");
  run.press("agents-keep-awake");  // any line makes the runner speak
  ASSERT_TRUE(eventually([&] { return run.dialogs()["shown"].size() == 4; }));
  auto chooser = run.dialogs({project.string()})["shown"][3];
  EXPECT_EQ(chooser["title"], "Corvessa asks: add a project folder for Dev");
  Json add = Json::object();
  add["dev_folder_add"] = std::filesystem::canonical(project).string();
  add["type"] = "set";
  ASSERT_TRUE(run.engine_read(json::write_sorted(add) + "\n{\"type\":\"status\"}\n"));
}

// An assistant at the controls, as the scripted runner reports it: each status request of the
// engine is answered with the next of these lines.
TEST(ComputerIndicator, TheBarTheTrayLineAndOneNoticeFollowTheEnginesComputerUse) {
  SwitchOnRun run;
  if (!run.unavailable().empty()) GTEST_SKIP() << run.unavailable();
  run.store("api-token", kSwitchOnSession);
  run.store("runner-token", "rt-secret-1");
  auto at_work = [](uint64_t since, int actions) {
    return fmt::format(R"({{"type":"status","state":"online","running":1,"computer_active":{{"agent":"Dev","since_ms":{},"actions":{}}}}})",
                       since, actions) + "\n";
  };
  std::filesystem::create_directories(run.engine_dir());
  ASSERT_TRUE(fs::write_file_atomic(run.engine_dir() / "statuses", at_work(1766000000000, 3) + at_work(1766000000000, 4) +
                                                                     at_work(1766000009000, 5) +
                                                                     R"({"type":"status","state":"online"})" + "\n"));
  run.start("statuses");
  ASSERT_EQ(run.app->started_error(), "");

  auto indicator = [&]() -> Json {
    const Json windows = run.app->request({{"op", "windows"}})["windows"];
    for (const auto& w : windows)
      if (w["label"] == "computer-indicator") return w;
    return nullptr;
  };
  ASSERT_TRUE(eventually([&] { return !indicator().is_null(); }));
  const Json bar = indicator();
  EXPECT_EQ(bar["url"], "corvessa-app://localhost/indicator.html?agent=Dev&actions=3");
  const Json frame = bar["frame"];
  EXPECT_EQ(frame["title"], "Assistant at work");
  EXPECT_EQ(frame["width"], 340);
  EXPECT_EQ(frame["height"], 44);
  for (const char* off : {"resizable", "decorations"}) EXPECT_EQ(frame[off], false) << off;
  for (const char* on : {"always_on_top", "sticky"}) EXPECT_EQ(frame[on], true) << on;
  EXPECT_EQ(frame["focus_on_map"], false);
  const Json notice = {{"title", "An assistant is using this computer"},
                       {"body", "Dev is using the screen, mouse and keyboard. Stop it from the tray icon or the small "
                                "window at the top of the screen."}};
  EXPECT_EQ(run.notifications(), Json::array({notice}));
  const Json texts = run.app->request({{"op", "tray-text"}});
  EXPECT_EQ(texts["title"], "\u25CF Dev is using this computer");
  EXPECT_EQ(texts["tooltip"], "Corvessa - Dev is using this computer");

  // Only the bar may stop it; the permission table refuses the tray before the command runs.
  EXPECT_EQ(run.app->request(testing::tray_call("computer_stop_now"))["error"], "Command computer_stop_now not allowed by ACL");
  // An update waits while the engine has running work.
  ASSERT_EQ(run.app->request(testing::tray_call("update_install"))["ok"], true);
  const Json busy = {{"title", "Corvessa update"},
                     {"body", "Assistants are working on this computer. Install the update when they are done."}};
  ASSERT_TRUE(eventually([&] {
    auto shown = run.notifications();
    return std::find(shown.begin(), shown.end(), busy) != shown.end();
  }));
  EXPECT_EQ(run.app->request(testing::tray_call("update_status"))["value"]["phase"], "busy");

  // Stop from the bar: the control line, then a status request; the same session only refreshes.
  const Json stop = {{"op", "invoke"}, {"window", "computer-indicator"}, {"command", "computer_stop_now"}};
  EXPECT_EQ(run.app->request(stop), (Json{{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(eventually([&] {
    return run.recorded("stdin.1").find("{\"type\":\"stop_computer\"}\n{\"type\":\"status\"}\n") != std::string::npos;
  }));
  ASSERT_TRUE(eventually([&] {
    return run.app->request({{"op", "events"}, {"window", "computer-indicator"}})["events"].size() == 1;
  }));
  const Json event = run.app->request({{"op", "events"}, {"window", "computer-indicator"}})["events"][0];
  EXPECT_EQ(event["name"], "computer-active");
  EXPECT_EQ(event["payload"]["actions"], 4);
  EXPECT_EQ(event["payload"]["agent"], "Dev");
  EXPECT_EQ(run.notifications().size(), 2u);  // the session's notice and the update's

  // A new start time is a new session: a second notice, the same bar told by event. No panel
  // shows the icon now: the notice names the main window's menu.
  ASSERT_EQ(run.app->request({{"op", "tray-shown"}, {"shown", false}})["ok"], true);
  EXPECT_EQ(run.app->request(stop)["ok"], true);
  ASSERT_TRUE(eventually([&] {
    return run.app->request({{"op", "events"}, {"window", "computer-indicator"}})["events"].size() == 2;
  }));
  EXPECT_EQ(run.app->request({{"op", "events"}, {"window", "computer-indicator"}})["events"][1]["payload"]["actions"], 5);
  const Json no_panel_notice = {{"title", "An assistant is using this computer"},
                                {"body", "Dev is using the screen, mouse and keyboard. Stop it from the Corvessa menu of "
                                         "the main window or the small window at the top of the screen."}};
  EXPECT_EQ(run.notifications(), Json::array({notice, busy, no_panel_notice}));

  // The next status has no record: the bar closes and the tray line goes.
  EXPECT_EQ(run.app->request(stop)["ok"], true);
  ASSERT_TRUE(eventually([&] { return indicator().is_null(); }));
  EXPECT_EQ(run.app->request({{"op", "tray-text"}})["title"], "");
  EXPECT_TRUE(run.log_has("computer use: ended"));
}

}  // namespace
}  // namespace pellakin::desktop
