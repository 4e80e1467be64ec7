#include "engine/src/workflows/workflow_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/src/workflows/followups.hpp"
#include "engine/src/workflows/routines.hpp"
#include "engine/src/workflows/upcoming_runs.hpp"
#include "engine/src/workflows/waits.hpp"

namespace pellakin::workflows {
namespace {

// The byte form of a run and of a step in the run payloads: members in this order, absent
// values as null.
TEST(WorkflowRecordJson, RunsAndStepsInTheirDeclaredOrder) {
  WorkflowRun run{3, 1, 2, "running", "{\"x\":1}", std::nullopt, 100, std::nullopt};
  EXPECT_EQ(json::write(workflow_run_json(run)),
            R"({"id":3,"workflowId":1,"workflowVersion":2,"status":"running","input":"{\"x\":1}","error":null,)"
            R"("createdAt":100,"finishedAt":null})");
  run.error = "stopped";
  run.finished_at = 200;
  EXPECT_NE(json::write(workflow_run_json(run)).find(R"("error":"stopped","createdAt":100,"finishedAt":200})"),
            std::string::npos);

  WorkflowStep step{7, 3, "n1", "done", "ok", 12, 110, std::nullopt};
  EXPECT_EQ(json::write(workflow_step_json(step)),
            R"({"id":7,"runId":3,"nodeId":"n1","status":"done","output":"ok","taskId":12,"startedAt":110,)"
            R"("finishedAt":null})");
}

// The byte forms of a routine, a follow-up and a wait in replies and events, with absent values.
TEST(WorkflowRecordJson, RoutinesFollowUpsAndWaitsInTheirDeclaredOrder) {
  Routine routine;
  routine.id = 4;
  routine.agent_id = "a1";
  routine.prompt = "check";
  routine.every_minutes = 30;
  routine.enabled = true;
  routine.next_run_at = 900;
  routine.schedule = Schedule{Schedule::Interval{30}};
  routine.limit_policy = "wait";
  routine.missed_policy = "skip";
  EXPECT_EQ(json::write(routine_json(routine)),
            R"({"id":4,"agentId":"a1","prompt":"check","everyMinutes":30,"enabled":true,"nextRunAt":900,)"
            R"("lastRunAt":null,"name":null,"schedule":{"kind":"interval","everyMinutes":30},"limitPolicy":"wait",)"
            R"("missedPolicy":"skip","quiet":false})");
  routine.last_run_at = 800;
  routine.name = "Daily";
  routine.quiet = true;
  EXPECT_NE(json::write(routine_json(routine)).find(R"("lastRunAt":800,"name":"Daily",)"), std::string::npos);
  EXPECT_TRUE(json::write(routine_json(routine)).ends_with(R"("quiet":true})"));

  EXPECT_EQ(json::write(followup_json_value(FollowUp{4, "a1", "ping", 900})),
            R"({"routineId":4,"agentId":"a1","note":"ping","at":900})");

  Wait wait{"w1", "a1", "build", "tell me", std::nullopt, 100, std::nullopt};
  EXPECT_EQ(json::write(wait_json_value(wait)),
            R"({"id":"w1","agentId":"a1","note":"build","requestText":"tell me","routineId":null,"createdAt":100,)"
            R"("wokenAt":null})");
  wait.routine_id = 4;
  wait.woken_at = 200;
  EXPECT_TRUE(json::write(wait_json_value(wait)).ends_with(R"("routineId":4,"createdAt":100,"wokenAt":200})"));

  EXPECT_EQ(upcoming_runs_json({{4, "a1", 900}, {5, "a2", 960}}),
            R"([{"routineId":4,"agentId":"a1","at":900},{"routineId":5,"agentId":"a2","at":960}])");
  EXPECT_EQ(upcoming_runs_json({}), "[]");
}

}  // namespace
}  // namespace pellakin::workflows
