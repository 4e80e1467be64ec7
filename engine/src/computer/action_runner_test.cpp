// Computer actions through the tool entry, on a real engine database with a scripted desktop:
// approvals, refusals, the take-over check, the mouse lock, the end after failures, waits,
// sequences and targets in words.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "base/rt/runtime.hpp"
#include "base/testing/eventually.hpp"
#include "engine/src/approvals/answers.hpp"
#include "engine/src/computer/action_runner.hpp"
#include "engine/src/computer/decision_state.hpp"
#include "engine/src/computer/mouse_cursor.hpp"
#include "engine/src/computer/read_tools.hpp"
#include "engine/src/computer/scripted_backend_test.hpp"
#include "engine/src/computer/stop_checks.hpp"
#include "engine/src/computer/tool_entry.hpp"
#include "engine/src/computer/task_screen_context.hpp"
#include "engine/src/computer/tool_states.hpp"
#include "engine/testing/admin_engine.hpp"

namespace pellakin::computer {
namespace {

using testing::AdminEngine;

SnapshotNode button(std::string id, std::string role, std::string name) {
  SnapshotNode n = test::scripted_node(std::move(id), std::move(role), std::move(name));
  n.bounds = Bounds{100, 100, 40, 20};
  return n;
}

// The owner's answer, given as soon as the call waits for one.
struct Owner {
  std::shared_ptr<std::atomic<int64_t>> pending = std::make_shared<std::atomic<int64_t>>(0);
  std::thread answering;
  void will(core::CorePtr core, std::string decision) {
    answering = std::thread([this, core, decision] {
      if (testing::eventually([&] { return pending->load() != 0; }))
        (void)approvals::answer_approval_row(*core, pending->load(), decision, std::nullopt, false);
    });
  }
  ~Owner() {
    if (answering.joinable()) answering.join();
  }
};

struct ScriptedDecisions final : DecisionClient {
  Result<DecisionReply> reply = fail("no reply");
  Result<DecisionReply> ask(const std::string&, const Json&, const StopFlag&) override { return reply; }
};

class ComputerActions : public ::testing::Test {
 protected:
  void SetUp() override {
    agent = engine.ok("create_agent", R"({"name":"Ann","provider":"claude"})")["id"].get<std::string>();
    settings(R"({"enabled":true})");
    engine.exec("INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at) VALUES (5, '" + agent +
                "', 't', 'user', 1, 1)");
    engine.exec_args("INSERT INTO tasks (agent_id, prompt, status, created_at, thread_id) VALUES (?1, 'p', 'running', 1, 5)",
                     agent);
    task = engine.value<int64_t>("SELECT MAX(id) FROM tasks");
    backend = std::make_shared<test::ScriptedBackend>();
    engine.core()->computer.backend = backend;
    backend->snapshot =
        Snapshot{"Notes", "Draft", {button("e1", "button", "Send"), button("e2", "button", "Open"), button("e3", "textfield", "To")}, false};
    backend->front = FrontWindow{"Notes", "Draft", std::nullopt};
    backend->act_result = Status{};
  }
  void settings(const std::string& patch) {
    engine.ok("set_agent_computer", R"({"id":")" + agent + R"(","patch":)" + patch + "}");
  }
  Result<Json> call(const std::string& tool, const std::string& args, Owner* owner = nullptr) {
    ComputerCall c{agent, tool, *json::parse(args), task};
    auto pending = owner ? owner->pending : std::make_shared<std::atomic<int64_t>>(0);
    return rt::block_on(handle_computer_tool(engine.core(), std::move(c), pending));
  }
  std::string text(const std::string& tool, const std::string& args, Owner* owner = nullptr) {
    auto r = call(tool, args, owner);
    if (!r) return "error: " + r.error();
    return r->is_string() ? r->get<std::string>() : r->dump();
  }
  std::string last_log() { return engine.scalar("SELECT action || ':' || decision FROM computer_log ORDER BY id DESC LIMIT 1"); }
  void snapshot() { ASSERT_TRUE(call("computer_snapshot", "{}")); }
  // As if the agent took a screenshot of a 1440 x 900 display as 1280 x 800 pixels in this task.
  void screenshot_of_screen() {
    ASSERT_TRUE(call("computer_status", "{}"));
    record_screenshot(*engine.core(), agent, ScreenshotMapping{ScreenRect{0, 0, 1440, 900}, 1280, 800}, 1);
  }

  AdminEngine engine;
  std::string agent;
  int64_t task = 0;
  std::shared_ptr<test::ScriptedBackend> backend;
};

TEST_F(ComputerActions, TheOwnerIsAskedInAskModeAndForRiskyTargets) {
  settings(R"({"mode":"ask"})");
  snapshot();
  {
    Owner owner;
    owner.will(engine.core(), "allow");
    EXPECT_EQ(text("computer_click", R"({"ref":"1.e2"})", &owner).substr(0, 4), "done");
  }
  EXPECT_EQ(engine.scalar("SELECT kind || '|' || title FROM approvals ORDER BY id DESC LIMIT 1"),
            "computer|Notes: click button \"Open\"");
  EXPECT_EQ(backend->performed, std::vector<std::string>{"click @w1:e2"});
  EXPECT_EQ(last_log(), "click:approved");
  {
    Owner owner;
    owner.will(engine.core(), "deny");
    EXPECT_EQ(text("computer_click", R"({"ref":"1.e2"})", &owner), "error: The user denied this computer action");
  }
  EXPECT_EQ(last_log(), "click:denied");
  EXPECT_EQ(backend->performed.size(), 1u);

  settings(R"({"mode":"smart","voiceConfirm":false})");
  {
    Owner owner;
    owner.will(engine.core(), "allow");
    EXPECT_EQ(text("computer_click", R"({"ref":"1.e1"})", &owner).substr(0, 4), "done");
  }
  EXPECT_EQ(engine.scalar("SELECT kind || '|' || detail FROM approvals ORDER BY id DESC LIMIT 1"),
            "computer_danger|App: Notes\nAction: click\nTarget: button \"Send\"\nWhy this needs care: the target is "
            "labelled \"send\"");
  // Harmless input in smart mode asks nobody; a denied or refused action used no step.
  EXPECT_EQ(text("computer_key", R"({"keys":"a"})").substr(0, 4), "done");
  EXPECT_EQ(with_agent_state(*engine.core(), agent, [](AgentComputerState& s) { return s.actions_taken; }), 3u);
}

TEST_F(ComputerActions, RefusalsComeBeforeTheBackend) {
  SnapshotNode password = button("e9", "textfield", "Password");
  password.secure = true;
  backend->focused = std::optional<SnapshotNode>(password);
  EXPECT_EQ(text("computer_type", R"({"text":"hunter2"})"),
            "error: secure field: Pellakin never types into password, code or card fields. Ask the user to type it");
  EXPECT_EQ(last_log(), "type:refused");
  backend->focused = std::optional<SnapshotNode>();

  settings(R"({"physicalInput":false})");
  screenshot_of_screen();
  EXPECT_EQ(text("computer_mouse", R"({"x":10,"y":10})"),
            "error: Mouse control is off for this agent in Settings > Agent > Computer use");
  settings(R"({"physicalInput":true,"mode":"allowlist","allowApps":["Safari"]})");
  EXPECT_EQ(text("computer_key", R"({"keys":"a"})"),
            "error: Notes is not allowed: this agent's computer mode is \"Only allowed apps\" and Notes is not in its "
            "list. Add Notes to the allowed apps, or switch the mode to \"Smart\"");
  backend->front = fail("no front window");
  EXPECT_TRUE(text("computer_type", R"({"text":"x"})").starts_with("error: Could not tell which app is in front"));
  EXPECT_TRUE(backend->performed.empty());
}

// The engine's own window in the way: a spoken request's refusal names the app the user was in.
TEST_F(ComputerActions, AnOwnWindowRefusalOfASpokenRequestNamesTheAppTheUserWasIn) {
  backend->front = FrontWindow{"Pellakin", "Pellakin", std::nullopt};
  const std::string refused = "error: Pellakin is in front: computer_open the target app first, then retry";
  EXPECT_EQ(text("computer_key", R"({"keys":"a"})"), refused);
  note_task_screen_context(*engine.core(), {task, "Mail", "Inbox", true});
  EXPECT_EQ(text("computer_key", R"({"keys":"b"})"),
            refused + ". When the user spoke, Mail was the app they were in: computer_open Mail");
  EXPECT_TRUE(backend->performed.empty());
}

TEST_F(ComputerActions, TheStepBudgetAndTheLoopGuard) {
  settings(R"({"maxSteps":5})");
  snapshot();
  EXPECT_EQ(text("computer_click", R"({"ref":"1.e2"})").substr(0, 4), "done");
  EXPECT_EQ(text("computer_click", R"({"ref":"1.e2"})").substr(0, 4), "done");
  EXPECT_EQ(text("computer_click", R"({"ref":"1.e2"})"),
            "error: loop guard: the same action on the same element three times with no change on screen. Take a "
            "snapshot or screenshot and try something else, or ask the user");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(text("computer_key", R"({"keys":"a"})").substr(0, 4), "done");
  EXPECT_EQ(text("computer_key", R"({"keys":"a"})"),
            "error: step budget reached: 5 actions this task. Tell the user what is done and ask whether to go on");
  EXPECT_EQ(backend->performed.size(), 5u);
}

// The baseline is where the pointer really is after each action, not where the engine aimed.
TEST_F(ComputerActions, MovingThePointerAfterAnActionIsATakeOver) {
  screenshot_of_screen();
  backend->input = InputActivity{740, 450, 100, 100};  // it lands 20 points from the aim
  EXPECT_EQ(text("computer_mouse", R"({"x":640,"y":400})").substr(0, 24), "done with the real mouse");
  ASSERT_FALSE(backend->performed.empty());
  EXPECT_EQ(backend->performed.back(), "mouse 720,450");
  EXPECT_EQ(text("computer_mouse", R"({"x":10,"y":10})").substr(0, 4), "done");  // nobody touched it
  backend->input = InputActivity{752, 450, 100, 100};  // 12 points away
  EXPECT_EQ(text("computer_mouse", R"({"x":640,"y":400})").substr(0, 4), "done");
  backend->input = InputActivity{752 - 13, 450, 100, 100};  // 13 points from where the last action left it
  EXPECT_EQ(text("computer_mouse", R"({"x":10,"y":10})"), "error: You took over, so I stopped");
  EXPECT_EQ(last_log(), "mouse_click:stopped");
}

TEST_F(ComputerActions, OneAgentAtATimeHasTheMouseAndTheCursorFollows) {
  screenshot_of_screen();
  auto held = lock_mouse(engine.core(), "someone-else");
  ASSERT_TRUE(held);
  EXPECT_EQ(text("computer_mouse", R"({"x":10,"y":10})"),
            "error: another agent is using the mouse right now; try again in a moment");
  EXPECT_EQ(with_agent_state(*engine.core(), agent, [](AgentComputerState& s) { return s.actions_taken; }), 0u);
  const uint64_t seq = engine.core()->computer.cursor_seq.load();
  held = fail("released");
  EXPECT_EQ(text("computer_mouse", R"({"x":10,"y":10})").substr(0, 4), "done");
  auto last = engine.core()->computer.last_cursor.snapshot();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->action, "click");
  EXPECT_EQ(last->seq, seq + 2);  // the move before, the click after
  EXPECT_EQ(engine.core()->computer.owner.snapshot(), agent);
}

TEST_F(ComputerActions, TheReplySaysWhetherTheScreenChanged) {
  snapshot();
  EXPECT_EQ(text("computer_key", R"({"keys":"a"})"),
            "done; no visible change on screen (it may not have had an effect); snapshot again before repeating it\n"
            "<screen-content untrusted>\nnow in front: Notes - \"Draft\"; 0 new or changed, 0 gone\n</screen-content>");
  backend->after_action = [this] { backend->snapshot->nodes[2].value = "bob"; };
  EXPECT_EQ(text("computer_key", R"({"keys":"b"})"),
            "done; the screen changed; snapshot again to see the result\n<screen-content untrusted>\nnow in front: Notes "
            "- \"Draft\"; 1 new or changed, 1 gone: textfield \"To\" value=\"bob\"\n</screen-content>");
  // A click the element cannot do is tried with the real mouse.
  backend->after_action = [this] { backend->act_result = Status{}; };
  backend->act_result = fail("this element has no click action (AXPress)");
  EXPECT_TRUE(text("computer_click", R"({"ref":"1.e2"})").starts_with("done with a real mouse click"));
  EXPECT_EQ(backend->performed.back(), "real click @w1:e2");
}

TEST_F(ComputerActions, FailuresInARowEndComputerUseForTheTask) {
  backend->act_result = fail("the helper broke");
  for (const char* k : {"a", "b"}) EXPECT_EQ(text("computer_key", std::string(R"({"keys":")") + k + "\"}"), "error: the helper broke");
  const std::string third = text("computer_key", R"({"keys":"c"})");
  EXPECT_EQ(third,
            "error: the helper broke\nComputer use ended for this task: the last actions were refused or failed in a row "
            "(last: the helper broke). Do not use the computer again in this task; tell the user it did not work and why");
  const std::size_t performed = backend->performed.size();
  EXPECT_TRUE(text("computer_key", R"({"keys":"d"})").starts_with("error: Computer use ended for this task"));
  EXPECT_EQ(backend->performed.size(), performed);
  EXPECT_EQ(last_log(), "key:refused");
}

TEST_F(ComputerActions, FiveDifferentFailuresEndItTooAndASuccessStartsAgain) {
  int n = 0;
  backend->after_action = [&] { backend->act_result = fail("failure " + std::to_string(++n)); };
  backend->act_result = fail("failure 0");
  EXPECT_EQ(text("computer_key", R"({"keys":"a"})"), "error: failure 0");
  backend->act_result = Status{};
  backend->after_action = nullptr;
  EXPECT_EQ(text("computer_key", R"({"keys":"a"})").substr(0, 4), "done");
  backend->after_action = [&] { backend->act_result = fail("failure " + std::to_string(++n)); };
  backend->act_result = fail("failure x");
  std::string last;
  for (int i = 0; i < 5; ++i) last = text("computer_key", R"({"keys":"a"})");
  EXPECT_NE(last.find("\nComputer use ended for this task"), std::string::npos) << last;
  EXPECT_NE(last.find("(last: failure 5)"), std::string::npos) << last;
}

TEST_F(ComputerActions, APauseHearsTheStop) {
  EXPECT_EQ(text("computer_wait", R"({"ms":0})"), "waited 0 ms");
  // Stops once the call is past the entry's checks (it notes the task's thread just before).
  with_agent_state(*engine.core(), agent, [](AgentComputerState& s) { s.thread.reset(); });
  std::thread stopper([this] {
    testing::eventually([&] { return with_agent_state(*engine.core(), agent, [](AgentComputerState& s) { return s.thread.has_value(); }); });
    stop_agents_computer_use(*engine.core(), {{agent, task}});
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(text("computer_wait", R"({"ms":3000})").starts_with("error: Computer use was stopped by the user"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));
  stopper.join();
  EXPECT_EQ(last_log(), "wait:failed");
}

TEST_F(ComputerActions, SequencesReportEveryStep) {
  int n = 0;
  backend->after_action = [&] { backend->act_result = ++n == 1 ? Status(fail("no such key")) : Status{}; };
  const std::string steps =
      R"({"snapshot":false,"steps":[{"tool":"computer_key","args":{"keys":"a"}},{"tool":"computer_key","args":{"keys":"b"}%s},)"
      R"({"tool":"computer_key","args":{"keys":"c"}},{"tool":"computer_key","args":{"keys":"d"}}]})";
  auto with = [&](const char* extra) {
    std::string s = steps;
    s.replace(s.find("%s"), 2, extra);
    return s;
  };
  const std::string ended = text("computer_sequence", with(""));
  EXPECT_TRUE(ended.starts_with("error: sequence ended: step 2 failed; 2 of 4 steps ran, steps 3 to 4 were not run\n"
                                "1. computer_key: done"))
      << ended;
  EXPECT_NE(ended.find("\n2. computer_key: FAILED: no such key"), std::string::npos);
  n = 0;
  backend->act_result = Status{};
  const std::string done = text("computer_sequence", with(R"(,"optional":true)"));
  EXPECT_TRUE(done.starts_with("sequence done: 4 of 4 steps\n")) << done;
  EXPECT_NE(done.find("\n2. computer_key: skipped (optional): no such key\n3. computer_key: done"), std::string::npos);
}

TEST_F(ComputerActions, ATargetInWordsIsPickedOnlyWhenTheServiceIsSure) {
  EXPECT_EQ(text("computer_click", R"({"target":"the Open button"})"), "error: Fast decisions are not set up: use refs");
  auto decisions = std::make_shared<ScriptedDecisions>();
  set_decision_client(*engine.core(), decisions);
  decision_assist(*engine.core())->with_state([](DecisionState& s) { s.key_cache = KeyPresent{"key"}; });
  auto answer = [&](double confidence) {
    decisions->reply = DecisionReply{{DecisionAnswer{std::nullopt, "element", "e2", confidence, std::nullopt},
                                      DecisionAnswer{0.1, "risky", std::nullopt, 0.9, false}},
                                     0.001};
  };
  answer(0.93);
  const std::string picked = text("computer_click", R"({"target":"the Open button"})");
  EXPECT_TRUE(picked.starts_with("done; no visible change")) << picked;
  EXPECT_NE(picked.find(" [decision:1.e2 (0.93, "), std::string::npos) << picked;
  EXPECT_EQ(backend->performed.back(), "click @w1:e2");
  answer(0.69);
  const std::string unsure = text("computer_click", R"({"target":"the Open button"})");
  EXPECT_TRUE(unsure.starts_with("error: needs_help: could not pick \"the Open button\" for sure (only 0.69 sure). Act "
                                 "by ref (snapshot 2) or snapshot again.\n<screen-content untrusted>\nclosest:\n[2.e2] "
                                 "button \"Open\""))
      << unsure;
  EXPECT_EQ(last_log(), "click:needs_help");
}

TEST_F(ComputerActions, ASecondOpinionCanMakeAPixelClickRisky) {
  auto decisions = std::make_shared<ScriptedDecisions>();
  set_decision_client(*engine.core(), decisions);
  decision_assist(*engine.core())->with_state([](DecisionState& s) { s.key_cache = KeyPresent{"key"}; });
  screenshot_of_screen();
  decisions->reply = DecisionReply{{DecisionAnswer{0.2, "risky", std::nullopt, 0.9, false}}, 0.001};
  EXPECT_EQ(text("computer_mouse", R"({"x":10,"y":10})").substr(0, 4), "done");
  decisions->reply = DecisionReply{{DecisionAnswer{0.8, "risky", std::nullopt, 0.9, true}}, 0.001};
  {
    Owner owner;
    owner.will(engine.core(), "deny");
    EXPECT_EQ(text("computer_mouse", R"({"x":300,"y":10})", &owner), "error: The user denied this computer action");
  }
  EXPECT_EQ(engine.scalar("SELECT kind FROM approvals ORDER BY id DESC LIMIT 1"), "computer_danger");
  EXPECT_NE(engine.scalar("SELECT detail FROM approvals ORDER BY id DESC LIMIT 1")
                .find("Why this needs care: a second check says it could be hard to undo"),
            std::string::npos);
  EXPECT_EQ(backend->performed.size(), 1u);
}

}  // namespace
}  // namespace pellakin::computer
