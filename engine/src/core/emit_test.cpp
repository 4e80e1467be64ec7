#include "engine/src/core/emit.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/core/events.hpp"
#include "engine/src/core/trace_log.hpp"

namespace pellakin::core {
namespace {

// A value that has no JSON form.
struct NoJson {};
void to_json(Json&, const NoJson&) { throw std::runtime_error("no JSON form"); }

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

TEST_F(EmitFixture, AValueWithoutAJsonFormSendsNothing) {
  core.trace_enabled = true;
  emit_event(core, events::approval, NoJson{});
  EXPECT_TRUE(sunk.empty());
  EXPECT_FALSE(std::filesystem::exists(trace_log_path(dir.path(), 0)));
  emit_event(core, events::approval, std::map<std::string, std::string>{{"status", "denied"}});
  ASSERT_EQ(sunk.size(), 1u);
  EXPECT_EQ(sunk[0].payload["status"], "denied");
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
  emit_event_json(core, events::task, task("plain", 1, "running"));
  emit_event_json(core, events::task, task("pc", 2, "queued"));
  emit_event_json(core, events::task, task("pc", 2, "running"));
  emit_event_json(core, events::task, task("pc", 2, "running"));  // re-announced: no change
  emit_event_json(core, events::task, task("pc", 3, "running"));  // another task
  emit_event_json(core, events::task, task("pc", 3, "done"));
  emit_event_json(core, events::task, task("pc", 4, "failed"));  // nothing was active
  std::vector<std::string> active;
  for (const auto& s : sunk) {
    if (s.name == events::computer_active) active.push_back(json::write(s.payload));
  }
  EXPECT_EQ(active, (std::vector<std::string>{R"({"active":true,"agentId":"pc"})", R"({"active":true,"agentId":"pc"})",
                                              R"({"active":false,"agentId":"pc"})"}));
  EXPECT_EQ(core.computer.agents.snapshot(), (std::set<std::string>{"pc"}));
}

TEST_F(EmitFixture, UsageHoldListsEveryHoldByTaskId) {
  emit_usage_hold(core);
  ASSERT_EQ(sunk.size(), 1u);
  EXPECT_EQ(json::write(sunk[0].payload), "[]");
  core.usage_holds.with([](auto& m) {
    m[9] = UsageHold{"b", std::nullopt, 9, "codex", std::nullopt, std::nullopt, "limit", false, "limit"};
    m[3] = UsageHold{"a", 4, 3, "claude", "opus", 1700, "five-hour limit", true, "limit"};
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
