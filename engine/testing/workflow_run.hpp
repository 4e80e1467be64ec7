#pragma once
// A workflow of one agent step for the end-to-end tests, run through a served engine's /rpc, and
// its run once it settled.
#include <chrono>
#include <optional>
#include <string>

#include "base/json/json.hpp"
#include "base/testing/eventually.hpp"
#include "engine/testing/claude_serve.hpp"

namespace pellakin::testing {

// Saves a manual workflow whose one step asks the agent `prompt`; its id, or nothing.
inline std::optional<Json> save_agent_step_workflow(ClaudeServe& road, const std::string& agent,
                                                    const std::string& prompt) {
  const Json nodes = Json::array({Json{{"id", "t"}, {"kind", "trigger"}, {"config", {{"mode", "manual"}}}},
                                  Json{{"id", "g"}, {"kind", "agent"}, {"config", {{"agentId", agent}, {"prompt", prompt}}}}});
  const Json edges = Json::array({Json{{"id", "tg"}, {"from", "t"}, {"to", "g"}, {"label", ""}}});
  auto saved = road.rpc("save_workflow", Json{{"name", "w"}, {"enabled", true}, {"nodes", nodes}, {"edges", edges}});
  if (!saved) return std::nullopt;
  return (*saved)["id"];
}

// Starts a run of the workflow; its id, or -1.
inline int64_t start_workflow_run(ClaudeServe& road, const Json& workflow) {
  auto started = road.rpc("run_workflow", Json{{"id", workflow}});
  return started && started->contains("id") ? (*started)["id"].get<int64_t>() : -1;
}

// The run ({"run", "steps"}) once it is no longer running (a generous guard: no time is asserted).
inline Json settled_workflow_run(ClaudeServe& road, int64_t run) {
  Json got;
  (void)eventually(
      [&] {
        got = road.rpc("get_workflow_run", Json{{"id", run}}).value_or(Json());
        return got.is_object() && got["run"]["status"] != "running";
      },
      std::chrono::seconds(60));
  return got;
}

}  // namespace pellakin::testing
