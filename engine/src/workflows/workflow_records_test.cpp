#include "engine/src/workflows/workflow_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace pellakin::workflows
