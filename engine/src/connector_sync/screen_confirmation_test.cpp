// A handed-over run's computer calls through the tool entry, confirmed by the scripted service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/rt/runtime.hpp"
#include "engine/src/computer/consent.hpp"
#include "engine/src/computer/scripted_backend_test.hpp"
#include "engine/src/computer/service_confirmation.hpp"
#include "engine/src/computer/tool_entry.hpp"
#include "engine/src/connector_sync/screen_steps.hpp"
#include "engine/src/core/runner_mode.hpp"
#include "engine/testing/admin_engine.hpp"
#include "engine/testing/service_fake.hpp"

namespace pellakin::connector {
namespace {

class ServiceConfirmation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.started());
    agent = engine.ok("create_agent", R"({"name":"Ann","provider":"claude"})")["id"].get<std::string>();
    engine.exec("INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at) VALUES (5, '" + agent +
                "', 't', 'user', 1, 1)");
    engine.exec_args("INSERT INTO tasks (agent_id, prompt, status, created_at, thread_id) VALUES (?1, 'p', 'running', 1, 5)",
                     agent);
    task = engine.value<int64_t>("SELECT MAX(id) FROM tasks");
    engine.exec("INSERT INTO connector_agents (remote_id, local_id, updated_at) VALUES ('r1', '" + agent + "', 1)");
    auto core = engine.core();
    {
      auto logs = core->computer.run_logs;
      std::lock_guard lock(logs->mutex);
      auto& log = logs->by_task[task];
      log.run_id = "run-9";
      log.attempt = 1;
      log.steps.push_back(core::ComputerStep{1, 1'000, "computer_click", "Notes", "Send", "done", "", {}, {}});
    }
    auto backend = std::make_shared<computer::test::ScriptedBackend>();
    backend->front = computer::FrontWindow{"Notes", "Shopping", std::nullopt};
    core->computer.backend = backend;
    const char* path = std::getenv("PATH");
    set_shared_connector_client(*core, std::make_shared<const ConnectorTransport>(
                                           ConnectorTransport{fake.url(), "tok-1", path ? path : "/usr/bin:/bin"}));
    computer::set_service_confirm_exchange(*core, confirm_screen_steps);
  }
  // Consent, the runner, a service that says yes and a desktop where actions succeed.
  std::shared_ptr<computer::test::ScriptedBackend> allowed_and_acting() {
    consent("1");
    core::register_runner_data_dir(engine.core()->data_dir);
    fake.scenario(R"({"runtime/computer":[{"body":{"ok":true,"data":{"allowed":true}}}]})");
    auto backend = std::dynamic_pointer_cast<computer::test::ScriptedBackend>(engine.core()->computer.backend);
    backend->act_result = Status{};
    return backend;
  }
  void consent(const std::string& value) {
    engine.exec_args("INSERT OR REPLACE INTO settings (key, value) VALUES ('corvessa_computer_use', ?1)", value);
  }
  std::string error(const std::string& tool, const std::string& args) {
    computer::ComputerCall c{agent, tool, *json::parse(args), task};
    auto r = rt::block_on(
        computer::handle_computer_tool(engine.core(), std::move(c), std::make_shared<std::atomic<int64_t>>(0)));
    return r ? "(succeeded)" : r.error();
  }
  std::vector<Json> asked() {
    std::vector<Json> out;
    for (const auto& r : fake.requests())
      if (r["path"] == "/api/v1/runtime/computer") out.push_back(*json::parse(r["body"].get<std::string>()));
    return out;
  }
  std::size_t steps_left() {
    auto logs = engine.core()->computer.run_logs;
    std::lock_guard lock(logs->mutex);
    return logs->by_task[task].steps.size();
  }
  uint32_t oldest_seq() {
    auto logs = engine.core()->computer.run_logs;
    std::lock_guard lock(logs->mutex);
    const auto& steps = logs->by_task[task].steps;
    return steps.empty() ? 0 : steps.front().seq;
  }

  testing::ServiceFake fake;
  testing::AdminEngine engine;
  std::string agent;
  int64_t task = 0;
};

TEST_F(ServiceConfirmation, NothingReachesTheServiceUntilTheOwnerAndTheRunnerAllowIt) {
  fake.scenario(R"({"runtime/computer":[{"body":{"ok":true,"data":{"allowed":true}}}]})");
  EXPECT_EQ(error("computer_status", "{}"), "Refused: the owner has not allowed computer use on this Mac");
  // The first refusal stays the run's refusal, even once the owner agrees.
  consent("1");
  EXPECT_EQ(error("computer_status", "{}"), "Refused: the owner has not allowed computer use on this Mac");
  EXPECT_TRUE(asked().empty());
}

TEST_F(ServiceConfirmation, OutsideTheRunnerComputerUseIsNotAvailable) {
  consent("1");
  EXPECT_EQ(error("computer_status", "{}"), "Refused: computer use is not available on this Mac");
  EXPECT_TRUE(asked().empty());
}

TEST_F(ServiceConfirmation, TheServiceYesLetsTheCallRunAndTakesTheStepsSent) {
  consent("1");
  core::register_runner_data_dir(engine.core()->data_dir);
  fake.scenario(R"({"runtime/computer":[{"body":{"ok":true,"data":{"allowed":true}}}]})");
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(error("computer_status", "{}"), "(succeeded)");
  // The service's first yes is stamped on the run.
  auto confirmed = computer::tool_states(*engine.core()).service_runs.with(
      [&](auto& runs) { return runs.contains(task) ? runs.at(task).confirmed_at_ms : std::nullopt; });
  ASSERT_TRUE(confirmed);
  EXPECT_GE(*confirmed, before);
  auto sent = asked();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["run_id"], "run-9");
  EXPECT_EQ(sent[0]["attempt"], 1);
  EXPECT_EQ(sent[0]["check"], true);
  ASSERT_EQ(sent[0]["actions"].size(), 1u);
  EXPECT_FALSE(sent[0]["actions"][0].contains("thumb"));
  EXPECT_EQ(steps_left(), 0u);
  // An off-limits app is refused before the service is asked.
  EXPECT_EQ(error("computer_open", R"({"app":"xterm"})"),
            "Refused: xterm is off limits to assistants: it is a terminal or script tool");
  // So is a window naming the product that is not the one in front.
  EXPECT_EQ(error("computer_snapshot", R"({"app":"Notes","window":"Corvessa plans"})"),
            "Refused: a Corvessa window is in front");
  EXPECT_EQ(asked().size(), 1u);
}

TEST_F(ServiceConfirmation, AConfirmedRunLosesTheComputerWhenTheOwnerWithdrawsConsent) {
  consent("1");
  core::register_runner_data_dir(engine.core()->data_dir);
  fake.scenario(R"({"runtime/computer":[{"body":{"ok":true,"data":{"allowed":true}}}]})");
  ASSERT_EQ(error("computer_status", "{}"), "(succeeded)");
  consent("0");
  ScreenReportTimes times;
  rt::block_on(computer_report_tick(engine.core(), times, std::chrono::steady_clock::now()));
  const std::string owner = "Refused: the owner has not allowed computer use on this Mac";
  EXPECT_EQ(computer::service_run_refusal(*engine.core(), task), owner);
  consent("1");
  EXPECT_EQ(error("computer_status", "{}"), owner);
  EXPECT_EQ(asked().size(), 1u);
}

TEST_F(ServiceConfirmation, ARefusedAppInFrontIsReplacedByTheCallsOwnAppFirst) {
  consent("1");
  core::register_runner_data_dir(engine.core()->data_dir);
  auto backend = std::dynamic_pointer_cast<computer::test::ScriptedBackend>(engine.core()->computer.backend);
  backend->front = computer::FrontWindow{"xterm", "sh", std::string("org.xterm")};
  const std::string refused =
      "Refused: the app in front is xterm (org.xterm), and xterm is off limits to assistants: it is a terminal or "
      "script tool";
  EXPECT_EQ(error("computer_key", R"({"keys":"cmd+s"})"), refused);
  // The scripted desktop cannot open apps: the refusal says so.
  EXPECT_EQ(error("computer_snapshot", R"({"app":"Notes"})"),
            refused + "; bringing Notes to the front first did not work (not scripted)");
  EXPECT_EQ(engine.scalar("SELECT group_concat(action || ':' || decision, ',') FROM computer_log"),
            "key:refused,open_app:failed,snapshot:refused");
  // Once the app in front is fine, the service is asked.
  fake.scenario(R"({"runtime/computer":[{"body":{"ok":true,"data":{"allowed":true}}}]})");
  backend->front = computer::FrontWindow{"Notes", "Shopping", std::nullopt};
  EXPECT_EQ(error("computer_snapshot", R"({"app":"Notes"})"), "(succeeded)");
  EXPECT_EQ(asked().size(), 1u);
}

TEST_F(ServiceConfirmation, NoAnswerRefusesThisCallOnlyAndANoEndsTheRun) {
  consent("1");
  core::register_runner_data_dir(engine.core()->data_dir);
  fake.scenario(R"({"runtime/computer":[
    {"body":{"ok":false,"data":{"allowed":true}}},
    {"delay_ms":6000,"body":{"ok":true,"data":{"allowed":true}}},
    {"body":{"ok":true,"data":{"allowed":false,"reason":"Owner-Busy!"}}},
    {"body":{"ok":true,"data":{"allowed":true}}}]})");
  const std::string unconfirmed = "Refused: Corvessa did not confirm this computer action";
  EXPECT_EQ(error("computer_status", "{}"), unconfirmed);
  EXPECT_EQ(oldest_seq(), 1u);  // no answer: the steps stay
  EXPECT_EQ(error("computer_status", "{}"), unconfirmed);
  const std::string ended = "Refused: Corvessa ended computer use for this run (wnerusy)";
  EXPECT_EQ(error("computer_status", "{}"), ended);
  EXPECT_EQ(error("computer_status", "{}"), ended);
  auto sent = asked();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2]["actions"][0]["seq"], 1);  // sent again until an answer takes it
  EXPECT_NE(oldest_seq(), 1u);
}

TEST_F(ServiceConfirmation, TheRunKeepsToPlainPagesAndNeverWaitsForTheOwner) {
  auto backend = allowed_and_acting();
  auto send = computer::test::scripted_node("e1", "button", "Send");
  send.bounds = computer::Bounds{100, 100, 40, 20};
  backend->snapshot = computer::Snapshot{"Notes", "Shopping", {send}, false};
  ASSERT_EQ(error("computer_snapshot", "{}"), "(succeeded)");

  // Addresses are judged before the service is asked.
  EXPECT_EQ(error("computer_open", R"({"url":"file:///etc/passwd"})"), "Refused: only http and https pages may be opened");
  EXPECT_EQ(error("computer_open", R"({"url":"https://app.Corvessa.com/runs"})"),
            "Refused: Corvessa's own pages are off limits to assistants");
  EXPECT_EQ(error("computer_open", R"({"url":"https://bank.example/login"})"),
            "Refused: the page looks like a bank or payment page (\"bank\")");
  EXPECT_EQ(asked().size(), 1u);

  // A panel of an off-limits app over the screen: only the escape key alone may close it.
  backend->layers = std::vector<computer::RaisedWindow>{{"Keychain Access", computer::Bounds{0, 0, 300, 200}, 8}};
  EXPECT_EQ(error("computer_key", R"({"keys":"a"})"),
            "Refused: a menu or panel of an app that is off limits to assistants is open (press the escape key alone "
            "to close it, nothing else)");
  EXPECT_EQ(error("computer_key", R"({"keys":" Escape "})"), "(succeeded)");
  backend->layers = std::vector<computer::RaisedWindow>{};

  // Nobody is here to say yes to a risky action: it is refused, and no approval waits.
  EXPECT_EQ(error("computer_click", R"({"ref":"1.e1"})"),
            "Refused: this action needs the owner's yes (the target is labelled \"send\")");
  EXPECT_EQ(engine.value<int64_t>("SELECT COUNT(*) FROM approvals"), 0);
  EXPECT_EQ(backend->performed.size(), 1u);
  auto logs = engine.core()->computer.run_logs;
  std::lock_guard lock(logs->mutex);
  EXPECT_EQ(logs->by_task[task].app, "Notes");
}

TEST_F(ServiceConfirmation, EveryStepOfASequenceIsJudgedAndEachLookIsConfirmed) {
  auto backend = allowed_and_acting();
  // A later step naming an off-limits app refuses the whole sequence before anything runs.
  EXPECT_EQ(error("computer_sequence", R"({"steps":[{"tool":"computer_key","args":{"keys":"a"}},)"
                                       R"({"tool":"computer_open","args":{"app":"xterm"}}]})"),
            "Refused: xterm is off limits to assistants: it is a terminal or script tool");
  EXPECT_TRUE(asked().empty());
  EXPECT_TRUE(backend->performed.empty());
  // The sequence is confirmed once, and its look at the screen once more.
  const std::string done = error("computer_sequence", R"({"snapshot":false,"steps":[)"
                                                      R"({"tool":"computer_key","args":{"keys":"a"}},)"
                                                      R"({"tool":"computer_snapshot","args":{}}]})");
  EXPECT_EQ(done, "(succeeded)");
  EXPECT_EQ(asked().size(), 2u);
  // A look the service refuses ends the sequence at that step.
  fake.scenario(R"({"runtime/computer":[{"body":{"ok":true,"data":{"allowed":true}}},)"
                R"({"body":{"ok":true,"data":{"allowed":false,"reason":"later"}}}]})");
  auto c = computer::ComputerCall{agent, "computer_sequence",
                                  *json::parse(R"({"snapshot":false,"steps":[{"tool":"computer_key","args":{"keys":"b"}},)"
                                               R"({"tool":"computer_snapshot","args":{}}]})"),
                                  task};
  auto r = rt::block_on(
      computer::handle_computer_tool(engine.core(), std::move(c), std::make_shared<std::atomic<int64_t>>(0)));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("FAILED: Refused: Corvessa ended computer use for this run (later)"), std::string::npos)
      << r.error();
  EXPECT_EQ(computer::service_run_refusal(*engine.core(), task),
            "Refused: Corvessa ended computer use for this run (later)");
  EXPECT_EQ(backend->performed.size(), 2u);
}

// Task 3 as a handed-over run of a runner with a scripted desktop; `consent` is the owner's setting.
std::shared_ptr<computer::test::ScriptedBackend> hand_over_task_3(testing::AdminEngine& engine, const std::string& consent,
                                                                  const std::function<void(core::ComputerRunLog&)>& fill) {
  auto core = engine.core();
  {
    auto logs = core->computer.run_logs;
    std::lock_guard lock(logs->mutex);
    auto& log = logs->by_task[3];
    log.run_id = "run-3";
    if (fill) fill(log);
  }
  auto backend = std::make_shared<computer::test::ScriptedBackend>();
  core->computer.backend = backend;
  engine.exec_args("INSERT INTO settings (key, value) VALUES ('corvessa_computer_use', ?1)", consent);
  core::register_runner_data_dir(core->data_dir);
  return backend;
}

TEST(ServiceRunBudget, TheActionLimitComesBeforeTheTimeLimit) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    uint32_t used;
    std::optional<int64_t> started_ago_ms;
    const char* want;
  };
  const Case cases[] = {
      {0, std::nullopt, ""},
      {1, 1'000'000'000, "Refused: the action limit of this run was reached"},
      {0, 10'000, "Refused: the time limit of this run was reached"},  // exactly max_seconds
      {0, 9'000, ""},
  };
  for (const auto& c : cases) {
    testing::AdminEngine engine;
    auto core = engine.core();
    hand_over_task_3(engine, "1", [&](core::ComputerRunLog& log) {
      log.max_actions = 1;
      log.max_seconds = 10;
      log.counted_actions = c.used;
      if (c.started_ago_ms) log.first_counted_at = now - *c.started_ago_ms;
    });
    EXPECT_EQ(computer::computer_available_check(*core, 3).value_or(""), c.want) << c.used;
  }
}

TEST(ServiceRunAccess, OnlyTheFirstMissingPermissionIsNamed) {
  struct Case {
    const char* consent;
    bool accessibility, screen_recording, helper;
    std::vector<std::string> missing;
    const char* want;
  };
  const Case cases[] = {
      {"1", true, true, true, {}, ""},
      {"true", true, true, true, {"consent"}, "Refused: the owner has not allowed computer use on this Mac"},
      {"0", false, true, true, {"consent", "accessibility"}, "Refused: the owner has not allowed computer use on this Mac"},
      {"1", true, false, true, {"screen_recording"}, "Refused: screen recording is not available on this Mac"},
      {"1", true, true, false, {"helper"}, "Refused: helper is not available on this Mac"},
      {"1", false, false, false, {"accessibility", "screen_recording", "helper"},
       "Refused: accessibility is not available on this Mac"},
  };
  for (const auto& c : cases) {
    testing::AdminEngine engine;
    auto core = engine.core();
    auto backend = hand_over_task_3(engine, c.consent, {});
    backend->permissions = computer::PermissionState{c.accessibility, c.screen_recording, false};
    backend->helper = c.helper;
    EXPECT_EQ(computer::computer_missing_permissions(*core), c.missing) << c.want;
    EXPECT_EQ(computer::computer_available_check(*core, 3).value_or(""), c.want);
    // The helper is looked for once in 30 s: installing it meanwhile changes nothing yet.
    backend->helper = true;
    EXPECT_EQ(computer::computer_missing_permissions(*core), c.missing) << c.want;
    EXPECT_EQ(backend->helper_checks, 1);
  }
}

TEST(ServiceRefusalText, TheServiceMessageOrItsCode) {
  struct Case {
    const char* answer;
    const char* want;
  };
  const Case cases[] = {
      {R"({"allowed":false,"message":"  Not now, tok-1 "})", "Refused: Not now, tok-1"},
      {R"({"allowed":"yes"})", "Refused: Corvessa ended computer use for this run (refused)"},
      {R"({"allowed":false,"reason":"a_b-C1d"})", "Refused: Corvessa ended computer use for this run (a_bd)"},
      {R"(null)", "Refused: Corvessa ended computer use for this run (refused)"},
  };
  for (const auto& c : cases) {
    testing::AdminEngine engine;
    auto core = engine.core();
    hand_over_task_3(engine, "1", {});
    Json answer = *json::parse(c.answer);
    computer::set_service_confirm_exchange(*core, [answer](core::CorePtr, int64_t) -> rt::Task<std::optional<Json>> {
      co_return answer;
    });
    auto r = rt::block_on(computer::confirm_computer_action(core, "ag", "computer_status", 3,
                                                                 {computer::ComputerAction{computer::act::Status{}}}, false));
    EXPECT_EQ(r ? "(allowed)" : r.error(), c.want) << c.answer;
    EXPECT_EQ(computer::service_run_refusal(*core, 3).value_or(""), c.want);
  }
}

}  // namespace
}  // namespace pellakin::connector
