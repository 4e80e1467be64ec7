#include "engine/src/core/emit.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/core/events.hpp"
#include "engine/src/core/trace_log.hpp"

namespace pellakin::core {
namespace {

struct Sunk {
  std::string name;
  Json payload;
};

struct EmitFixture : ::testing::Test {
  testing::TempDir dir;
  Core core;
  std::vector<Sunk> sunk;
  EmitFixture() {
    core.data_dir = dir.path();
    core.event_sink = [this](std::string_view name, const Json& payload) {
      sunk.push_back({std::string(name), payload});
    };
  }
  std::vector<std::string> trace_details() {
    std::vector<std::string> out;
    auto lines = read_trace_lines(core, 1000);
    EXPECT_TRUE(lines.has_value());
    for (auto it = lines->rbegin(); it != lines->rend(); ++it) out.push_back(it->kind + "|" + it->detail);
    return out;
  }
};

TEST_F(EmitFixture, EveryEventReachesTheSinkAfterTheHooks) {
  emit_event_json(core, events::thread, Json::array({1, 2}));
  emit_event_json(core, "some://name", nullptr);
  ASSERT_EQ(sunk.size(), 2u);
  EXPECT_EQ(sunk[0].name, "agent://thread");
  EXPECT_EQ(sunk[0].payload, Json::array({1, 2}));
  EXPECT_EQ(sunk[1].name, "some://name");
}

TEST_F(EmitFixture, TraceHookWritesDecidedApprovalsWorkflowStepsAndTelegramErrors) {
  core.trace_enabled = true;
  emit_event_json(core, events::approval, Json{{"status", "pending"}, {"agentId", "a"}});
  emit_event_json(core, events::approval, Json{{"status", 3}, {"agentId", "a"}});
  emit_event_json(core, events::approval, Json{{"status", "expired"}, {"agentId", "a1"}});
  emit_event_json(core, events::workflow_run,
                  Json{{"run", {{"id", 7}, {"status", "running"}}},
                       {"steps", Json::array({Json{{"nodeId", "n0"}}, Json{{"nodeId", "n1"}, {"status", "done"}}})}});
  emit_event_json(core, events::workflow_run, Json{{"run", {{"id", "r"}, {"status", "failed"}}}, {"steps", Json::array()}});
  emit_event_json(core, events::workflow_run, Json{{"steps", Json::array({5})}});
  emit_event_json(core, events::telegram, Json{{"error", "bot blocked"}});
  emit_event_json(core, events::telegram, Json{{"error", 5}});
  EXPECT_EQ(trace_details(), (std::vector<std::string>{
                                 "approval.decided|expired",
                                 "workflow.step|run 7 running step n1 done",
                                 "workflow.step|run \"r\" failed",
                                 "workflow.step|run null ? step ? ?",
                                 "telegram.error|bot blocked",
                             }));
  auto first = read_trace_lines(core, 1000)->back();
  EXPECT_EQ(first.agent_id, "a1");
  EXPECT_EQ(sunk.size(), 8u);
}

TEST_F(EmitFixture, ComputerActivityFollowsAgentsAndTheirRunningTasks) {
  emit_event_json(core, events::agent, Json{{"id", "pc"}, {"computer", {{"enabled", true}}}});
  emit_event_json(core, events::agent, Json{{"id", "plain"}, {"computer", {{"enabled", "yes"}}}});
  auto task = [](const char* agent, int64_t id, const char* status) {
    return Json{{"agentId", agent}, {"id", id}, {"status", status}};
  };
  auto computer_events = [&] {
    std::vector<std::string> out;
    for (const auto& s : sunk) {
      if (s.name.starts_with("computer://")) out.push_back(s.name + " " + json::write_sorted(s.payload));
    }
    sunk.clear();
    return out;
  };
  emit_event_json(core, events::task, task("plain", 1, "running"));
  emit_event_json(core, events::task, task("pc", 2, "queued"));
  emit_event_json(core, events::task, task("pc", 2, "running"));
  emit_event_json(core, events::task, task("pc", 2, "running"));  // re-announced: no change
  emit_event_json(core, events::task, task("pc", 3, "running"));  // another task
  EXPECT_EQ(computer_events(), (std::vector<std::string>{R"(computer://active {"active":true,"agentId":"pc"})",
                                                         R"(computer://active {"active":true,"agentId":"pc"})"}));
  // One of two running tasks ends, or a queued one is cancelled: still at work, cursor kept.
  core.computer.owner.with([](auto& o) { o = "pc"; });
  emit_event_json(core, events::task, task("pc", 3, "done"));
  emit_event_json(core, events::task, task("pc", 4, "cancelled"));
  EXPECT_TRUE(computer_events().empty());
  EXPECT_EQ(core.computer.owner.snapshot(), "pc");

  emit_event_json(core, events::task, task("pc", 2, "failed"));
  EXPECT_EQ(computer_events(), (std::vector<std::string>{
                                   R"(computer://active {"active":false,"agentId":"pc"})",
                                   R"(computer://cursor {"action":"hide","agentId":"pc","approximate":true,"h":0,)"
                                   R"("label":"","originX":0,"originY":0,"seq":1,"w":0,"x":0,"y":0})",
                               }));
  EXPECT_EQ(core.computer.owner.snapshot(), std::nullopt);
  emit_event_json(core, events::task, task("pc", 5, "done"));  // nothing was active, nobody owns
  emit_event_json(core, events::task, Json{{"agentId", "pc"}, {"id", "6"}, {"status", "running"}});
  emit_event_json(core, events::task, Json{{"agentId", "pc"}, {"id", 6}});
  EXPECT_TRUE(computer_events().empty());
  EXPECT_EQ(core.computer.agents.snapshot(), (std::set<std::string>{"pc"}));
  EXPECT_TRUE(core.computer.active_tasks.snapshot().empty());
}

struct Overlay : agent::CursorOverlay {
  std::promise<void> hidden;
  void hide() override { hidden.set_value(); }
};

TEST_F(EmitFixture, CursorEventsShareOneSequenceAndReleasingHidesTheOverlay) {
  auto overlay = std::make_shared<Overlay>();
  core.computer.overlay.with([&](auto& o) { o = overlay; });
  release_computer_owner(core, "a");  // not the owner
  EXPECT_TRUE(sunk.empty());

  agent::AgentCursor move{"a", "click", "Save", core.computer.cursor_seq.fetch_add(1) + 1, 10, 20, 30, 40, 1, 2, false};
  core.computer.owner.with([](auto& o) { o = "a"; });
  emit_computer_cursor(core, move);
  release_computer_owner(core, "a");
  overlay->hidden.get_future().wait();  // started on the blocking pool
  ASSERT_EQ(sunk.size(), 2u);
  EXPECT_EQ(json::write_sorted(sunk[0].payload),
            R"({"action":"click","agentId":"a","approximate":false,"h":40,"label":"Save","originX":1,"originY":2,)"
            R"("seq":1,"w":30,"x":10,"y":20})");
  EXPECT_EQ(sunk[1].payload["seq"], 2);
  EXPECT_EQ(sunk[1].payload["action"], "hide");
  EXPECT_EQ(core.computer.last_cursor.snapshot()->action, "hide");
  EXPECT_EQ(core.computer.owner.snapshot(), std::nullopt);
}

struct FollowingAssistant : AssistantTask {
  std::vector<std::string> got;
  bool settings_changed() override { return true; }
  void stop() override {}
  void agent_event(std::string name, Json payload) override { got.push_back(name + " " + json::write(payload)); }
};

struct Voice : agent::SpeechOutput {
  std::vector<std::string> said;
  bool busy() override { return false; }
  bool speak(const std::string& text, const std::optional<std::string>& voice, int64_t, bool) override {
    said.push_back(text + "/" + voice.value_or("default"));
    return true;
  }
};

TEST_F(EmitFixture, TheFollowedAgentsEventsReachTheRunningAssistant) {
  auto assistant = std::make_shared<FollowingAssistant>();
  auto voice = std::make_shared<Voice>();
  core.assistant.speech.with([&](auto& s) { s = voice; });
  Json step = Json{{"agentId", "a"}, {"step", {{"kind", "tool"}, {"name", "Bash"}}}};
  emit_event_json(core, events::message, step);  // nobody followed, no assistant
  core.assistant.agent.with([](auto& a) { a = "a"; });
  emit_event_json(core, events::message, step);  // followed, but the assistant does not run
  core.assistant.task.with([&](auto& t) { t = assistant; });
  emit_event_json(core, events::message, step);  // progress speech off: forwarded only
  core.assistant.progress.with([](auto& p) { p = {.on = true, .voice = "Ava", .rate = 200}; });
  emit_agent_message(core, step);
  emit_agent_message(core, step);  // within 12 seconds: not spoken again
  emit_event_json(core, events::task, Json{{"agentId", "b"}, {"id", 1}, {"status", "done"}});
  emit_computer_active(core, "a", true);  // not an event the assistant follows
  EXPECT_EQ(voice->said, std::vector<std::string>{"Running a command/Ava"});
  EXPECT_EQ(assistant->got.size(), 3u);
  EXPECT_EQ(assistant->got[0], R"(agent://message {"agentId":"a","step":{"kind":"tool","name":"Bash"}})");
  EXPECT_EQ(sunk.size(), 7u);  // every event reaches the sink whatever the hooks did
}

TEST_F(EmitFixture, TracedEventsAppendPrivateLinesWithPathsHidden) {
  emit_event_json(core, events::telegram, Json{{"error", "no file"}});
  EXPECT_FALSE(std::filesystem::exists(trace_log_path(dir.path(), 0)));  // tracing off
  core.trace_enabled = true;
  set_test_clock_ms(1700000000000);
  emit_event_json(core, events::telegram, Json{{"error", "cannot read  /home/me/bot/token.txt\nnow"}});
  emit_event_json(core, events::approval, Json{{"status", "approved"}, {"agentId", "a1"}});
  set_test_clock_ms(0);
  auto path = trace_log_path(dir.path(), 0);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(testing::read_file(path),
            R"({"at":1700000000000,"kind":"telegram.error","agentId":null,"detail":"cannot read <path> now"})"
            "\n"
            R"({"at":1700000000000,"kind":"approval.decided","agentId":"a1","detail":"approved"})"
            "\n");
}

TEST_F(EmitFixture, UsageHoldListsEveryHoldByTaskId) {
  emit_usage_hold(core);
  ASSERT_EQ(sunk.size(), 1u);
  EXPECT_EQ(json::write(sunk[0].payload), "[]");
  core.usage_holds.with([](auto& m) {
    m[9] = UsageHold{"b", std::nullopt, 9, "codex", std::nullopt, std::nullopt, "limit", false, "limit", 5000};
    m[3] = UsageHold{"a", 4, 3, "claude", "opus", 1700, "five-hour limit", true, "limit", 1700};
  });
  emit_usage_hold(core);
  EXPECT_EQ(json::write_sorted(sunk[1].payload),
            R"([{"agentId":"a","cause":"limit","model":"opus","provider":"claude","reason":"five-hour limit",)"
            R"("resetsAt":1700,"taskId":3,"threadId":4,"waiting":true},)"
            R"({"agentId":"b","cause":"limit","model":null,"provider":"codex","reason":"limit","resetsAt":null,)"
            R"("taskId":9,"threadId":null,"waiting":false}])");
}

TEST_F(EmitFixture, BatchSendsEventsThenAnnouncesTasksAndWakesTheirLoops) {
  auto loop = std::make_shared<Notify>();
  core.run_loop_notifiers.with([&](auto& m) { m["a"] = loop; });
  EffectBatch batch;
  batch.add_event("agent://A", 1);
  batch.add_event("agent://B", 2);
  batch.add_task("a", Json{{"id", 5}, {"agentId", "a"}, {"status", "queued"}});
  batch.add_task("nobody", Json{{"id", 6}, {"agentId", "nobody"}, {"status", "queued"}});
  apply_effects(core, std::move(batch));
  ASSERT_EQ(sunk.size(), 4u);
  EXPECT_EQ(sunk[0].name, "agent://A");
  EXPECT_EQ(sunk[1].name, "agent://B");
  EXPECT_EQ(sunk[2].name, "agent://task");
  EXPECT_EQ(sunk[2].payload["id"], 5);
  EXPECT_EQ(sunk[3].payload["id"], 6);
  EXPECT_TRUE(loop->wait_for(std::chrono::milliseconds(0)));

  // Two wake-ups while the loop is busy make it look for work once more, not twice.
  wake_agent_loop(core, "a");
  wake_agent_loop(core, "a");
  EXPECT_TRUE(loop->wait_for(std::chrono::milliseconds(0)));
  EXPECT_FALSE(loop->wait_for(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace pellakin::core
