#pragma once
// A saved workflow: its row, its node and edge lists, their stored JSON text and the workflow
// object that commands answer and events carry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/workflows/schedule.hpp"

namespace pellakin::workflows {

struct TriggerBody {
  std::string mode;
  std::optional<Json> schedule;
};
struct AgentBody {
  std::string agent_id;
  std::string prompt;
};
struct ConditionBody {
  std::string mode;
  std::string value;
  std::string source;
  std::optional<std::string> agent_id, model, effort;
};
struct ApprovalBody {
  std::string agent_id;
  std::string title;
  std::string detail;
};
struct MessageBody {
  std::string target;
  std::optional<int64_t> channel_id;
  std::optional<std::string> agent_id;
  std::string text;
};
struct DelayBody {
  int64_t minutes = 0;
};

// In kind order: trigger, agent, condition, approval, message, delay.
using NodeBody = std::variant<TriggerBody, AgentBody, ConditionBody, ApprovalBody, MessageBody, DelayBody>;

std::string_view node_kind_name(const NodeBody& body);

struct WorkflowNode {
  std::string id;
  double x = 0;
  double y = 0;
  NodeBody body;
};

struct WorkflowEdge {
  std::string id, from, to, label;
};

struct Workflow {
  int64_t id = 0;
  std::string name;
  bool enabled = false;
  int64_t version = 0;
  std::vector<WorkflowNode> nodes;
  std::vector<WorkflowEdge> edges;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<int64_t> last_run_at, next_run_at;
};

inline constexpr std::string_view WORKFLOW_COLUMNS =
    "id, name, enabled, version, nodes_json, edges_json, created_at, updated_at, last_run_at, next_run_at";

Result<NodeBody> read_node_body(std::string_view kind, const Json& config);
Result<WorkflowNode> read_workflow_node(const Json& value);
Result<std::vector<WorkflowNode>> read_workflow_nodes(const Json& value);
Result<std::vector<WorkflowEdge>> read_workflow_edges(const Json& value);

// Compact JSON text of the lists, keys in their fixed order.
std::string write_node_body(const std::vector<WorkflowNode>& nodes);
std::string write_edges_json(const std::vector<WorkflowEdge>& edges);

// Stored lists that do not decode read as empty; text that is not JSON fails the row.
sqlite::Result<Workflow> workflow_from_row(const sqlite::Statement& row);
// The caller holds the database lock.
sqlite::Result<std::optional<Workflow>> load_workflow(sqlite::Database& db, int64_t id);
// Takes the lock itself; in id order.
Result<std::vector<Workflow>> load_workflows(core::Core& core);

// The workflow object: `workflow_json` as text in declared order, `workflow_value` for events.
std::string workflow_json(const Workflow& workflow);
Json workflow_value(const Workflow& workflow);
void emit_workflow_event(core::Core& core, const Workflow& workflow);

// The `to` of the first edge from the node whose label is exactly `label`.
std::optional<std::string> next_node_by_label(const std::vector<WorkflowEdge>& edges, std::string_view node_id,
                                              std::string_view label);

// The schedule of the first trigger in mode "schedule" whose schedule reads.
std::optional<Schedule> trigger_schedule(const std::vector<WorkflowNode>& nodes);

}  // namespace pellakin::workflows
