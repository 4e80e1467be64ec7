#include "engine/src/workflows/workflow_graph.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"
#include "base/record/record_fields.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"

namespace pellakin::workflows {
namespace {

namespace f = json::fields;

constexpr std::string_view kKinds[] = {"trigger", "agent", "condition", "approval", "message", "delay"};

using record::Field;

// Any JSON value but null; the keys of its objects come back in byte order when written.
Json sorted_copy(const Json& v) {
  auto parsed = json::parse(json::write_sorted(v));
  return parsed ? std::move(*parsed) : v;
}
Result<Json> any_value(const Json& v) { return v; }

// Each body's config, read and written by one list (absent optionals left out).
constexpr Field<TriggerBody> trigger_body_fields[] = {
    Field<TriggerBody>{"mode", &TriggerBody::mode}.must(),
    Field<TriggerBody>{"schedule",
                       [](const TriggerBody& b) { return b.schedule ? sorted_copy(*b.schedule) : Json(nullptr); }}
        .or_left_out()
        .read_with(record::reads<&TriggerBody::schedule, any_value>),
};
constexpr Field<AgentBody> agent_body_fields[] = {Field<AgentBody>{"agentId", &AgentBody::agent_id}.must(),
                                             {"prompt", &AgentBody::prompt}};
constexpr Field<ConditionBody> condition_body_fields[] = {
    Field<ConditionBody>{"mode", &ConditionBody::mode}.must(),
    {"value", &ConditionBody::value},
    Field<ConditionBody>{"source", &ConditionBody::source}.must(),
    Field<ConditionBody>{"agentId", &ConditionBody::agent_id}.or_left_out(),
    Field<ConditionBody>{"model", &ConditionBody::model}.or_left_out(),
    Field<ConditionBody>{"effort", &ConditionBody::effort}.or_left_out(),
};
constexpr Field<ApprovalBody> approval_body_fields[] = {Field<ApprovalBody>{"agentId", &ApprovalBody::agent_id}.must(),
                                                   {"title", &ApprovalBody::title},
                                                   {"detail", &ApprovalBody::detail}};
constexpr Field<MessageBody> message_body_fields[] = {
    Field<MessageBody>{"target", &MessageBody::target}.must(),
    Field<MessageBody>{"channelId", &MessageBody::channel_id}.or_left_out(),
    Field<MessageBody>{"agentId", &MessageBody::agent_id}.or_left_out(),
    {"text", &MessageBody::text},
};
constexpr Field<DelayBody> delay_body_fields[] = {Field<DelayBody>{"minutes", &DelayBody::minutes}.must()};

std::span<const Field<TriggerBody>> body_fields(const TriggerBody&) { return trigger_body_fields; }
std::span<const Field<AgentBody>> body_fields(const AgentBody&) { return agent_body_fields; }
std::span<const Field<ConditionBody>> body_fields(const ConditionBody&) { return condition_body_fields; }
std::span<const Field<ApprovalBody>> body_fields(const ApprovalBody&) { return approval_body_fields; }
std::span<const Field<MessageBody>> body_fields(const MessageBody&) { return message_body_fields; }
std::span<const Field<DelayBody>> body_fields(const DelayBody&) { return delay_body_fields; }

Json config_json(const NodeBody& body) {
  return std::visit([](const auto& b) { return record::to_json(b, body_fields(b)); }, body);
}

template <class B, std::size_t N>
Result<NodeBody> read_body(const Json& config, const Field<B> (&fields)[N], std::string_view name) {
  B b{};
  if (auto r = record::json_reader<B>(name, b, fields).read(config); !r) return std::unexpected(r.error());
  return NodeBody(std::move(b));
}

// A node as stored: its body is read once its kind is known.
struct NodeForm {
  std::string id;
  std::optional<double> x, y;
  std::string kind;
  Json config;
};
constexpr Field<NodeForm> node_form_fields[] = {
    Field<NodeForm>{"id", &NodeForm::id}.must(), {"x", &NodeForm::x}, {"y", &NodeForm::y},
    Field<NodeForm>{"kind", &NodeForm::kind}.must(), Field<NodeForm>{"config", &NodeForm::config}.must()};

constexpr record::Field<WorkflowNode> node_fields[] = {
    {"id", &WorkflowNode::id},
    {"x", &WorkflowNode::x},
    {"y", &WorkflowNode::y},
    {"kind", [](const WorkflowNode& n) { return Json(std::string(node_kind_name(n.body))); }},
    {"config", [](const WorkflowNode& n) { return config_json(n.body); }},
};

constexpr record::Field<WorkflowEdge> edge_fields[] = {
    Field<WorkflowEdge>{"id", &WorkflowEdge::id}.must(), Field<WorkflowEdge>{"from", &WorkflowEdge::from}.must(),
    Field<WorkflowEdge>{"to", &WorkflowEdge::to}.must(), Field<WorkflowEdge>{"label", &WorkflowEdge::label}.must()};

template <class R, std::size_t N>
Json records_array(const std::vector<R>& records, const record::Field<R> (&fields)[N]) {
  Json a = Json::array();
  for (const auto& r : records) a.push_back(record::to_json<R>(r, fields));
  return a;
}

Json nodes_array(const std::vector<WorkflowNode>& nodes) { return records_array(nodes, node_fields); }
Json edges_array(const std::vector<WorkflowEdge>& edges) { return records_array(edges, edge_fields); }

// The next run is the scheduler's own and stays out of the object.
constexpr record::Field<Workflow> workflow_fields[] = {
    {"id", &Workflow::id},
    {"name", &Workflow::name},
    {"enabled", &Workflow::enabled},
    {"version", &Workflow::version},
    {"nodes", [](const Workflow& w) { return nodes_array(w.nodes); }},
    {"edges", [](const Workflow& w) { return edges_array(w.edges); }},
    {"createdAt", &Workflow::created_at},
    {"updatedAt", &Workflow::updated_at},
    {"lastRunAt", &Workflow::last_run_at},
};

Json workflow_object(const Workflow& w) { return record::to_json<Workflow>(w, workflow_fields); }

}  // namespace

std::string_view node_kind_name(const NodeBody& body) { return kKinds[body.index()]; }

Result<NodeBody> read_node_body(std::string_view kind, const Json& config) {
  if (kind == "trigger") return read_body(config, trigger_body_fields, "variant NodeBody::Trigger");
  if (kind == "agent") return read_body(config, agent_body_fields, "variant NodeBody::Agent");
  if (kind == "condition") return read_body(config, condition_body_fields, "variant NodeBody::Condition");
  if (kind == "approval") return read_body(config, approval_body_fields, "variant NodeBody::Approval");
  if (kind == "message") return read_body(config, message_body_fields, "variant NodeBody::Message");
  if (kind == "delay") return read_body(config, delay_body_fields, "variant NodeBody::Delay");
  return failf("unknown variant `{}`, expected one of `trigger`, `agent`, `condition`, `approval`, `message`, `delay`",
               kind);
}

Result<WorkflowNode> read_workflow_node(const Json& value) {
  NodeForm form;
  if (auto r = record::json_reader<NodeForm>("WorkflowNode", form, node_form_fields).read(value); !r)
    return std::unexpected(r.error());
  auto body = read_node_body(form.kind, form.config);
  if (!body) return std::unexpected(body.error());
  return WorkflowNode{std::move(form.id), form.x.value_or(0), form.y.value_or(0), std::move(*body)};
}

Result<std::vector<WorkflowNode>> read_workflow_nodes(const Json& value) {
  if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
  std::vector<WorkflowNode> nodes;
  for (const auto& element : value) {
    auto n = read_workflow_node(element);
    if (!n) return std::unexpected(n.error());
    nodes.push_back(std::move(*n));
  }
  return nodes;
}

Result<std::vector<WorkflowEdge>> read_workflow_edges(const Json& value) {
  std::vector<WorkflowEdge> edges;
  auto r = f::read_list(value, edges, [](const Json& v, WorkflowEdge& e) {
    return record::json_reader<WorkflowEdge>("WorkflowEdge", e, edge_fields, f::ArrayForm::every_field).read(v);
  });
  if (!r) return std::unexpected(r.error());
  return edges;
}

std::string write_node_body(const std::vector<WorkflowNode>& nodes) { return json::write(nodes_array(nodes)); }
std::string write_edges_json(const std::vector<WorkflowEdge>& edges) { return json::write(edges_array(edges)); }

sqlite::Result<Workflow> workflow_from_row(const sqlite::Statement& row) {
  auto nodes = json::parse(row.text(4));
  if (!nodes) return std::unexpected(sqlite::Error{1, fmt::format("Conversion error for column nodes_json: {}", nodes.error())});
  auto edges = json::parse(row.text(5));
  if (!edges) return std::unexpected(sqlite::Error{1, fmt::format("Conversion error for column edges_json: {}", edges.error())});
  Workflow w;
  w.id = row.int64(0);
  w.name = row.text(1);
  w.enabled = row.int64(2) != 0;
  w.version = row.int64(3);
  if (auto n = read_workflow_nodes(*nodes)) w.nodes = std::move(*n);
  if (auto e = read_workflow_edges(*edges)) w.edges = std::move(*e);
  w.created_at = row.int64(6);
  w.updated_at = row.int64(7);
  if (!row.is_null(8)) w.last_run_at = row.int64(8);
  if (!row.is_null(9)) w.next_run_at = row.int64(9);
  return w;
}

sqlite::Result<std::optional<Workflow>> load_workflow(sqlite::Database& db, int64_t id) {
  auto st = db.query(fmt::format("SELECT {} FROM workflows WHERE id = ?1", WORKFLOW_COLUMNS), id);
  if (!st) return std::unexpected(st.error());
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::optional<Workflow>();
  auto w = workflow_from_row(*st);
  if (!w) return std::unexpected(w.error());
  return std::optional<Workflow>(std::move(*w));
}

Result<std::vector<Workflow>> load_workflows(core::Core& core) {
  return core.with_db([](sqlite::Database& db) -> Result<std::vector<Workflow>> {
    auto st = db.query(fmt::format("SELECT {} FROM workflows ORDER BY id", WORKFLOW_COLUMNS));
    if (!st) return fail(st.error().message);
    std::vector<Workflow> out;
    for (;;) {
      auto has = st->step();
      if (!has) return fail(has.error().message);
      if (!*has) return out;
      auto w = workflow_from_row(*st);
      if (!w) return fail(w.error().message);
      out.push_back(std::move(*w));
    }
  });
}

std::string workflow_json(const Workflow& workflow) { return json::write(workflow_object(workflow)); }
Json workflow_value(const Workflow& workflow) { return sorted_copy(workflow_object(workflow)); }

void emit_workflow_event(core::Core& core, const Workflow& workflow) {
  core::emit_event_json(core, core::events::workflow, workflow_value(workflow));
}

std::optional<std::string> next_node_by_label(const std::vector<WorkflowEdge>& edges, std::string_view node_id,
                                              std::string_view label) {
  for (const auto& e : edges)
    if (e.from == node_id && e.label == label) return e.to;
  return std::nullopt;
}

std::optional<Schedule> trigger_schedule(const std::vector<WorkflowNode>& nodes) {
  for (const auto& n : nodes) {
    const auto* t = std::get_if<TriggerBody>(&n.body);
    if (!t || t->mode != "schedule" || !t->schedule) continue;
    if (auto s = read_schedule(*t->schedule)) return std::move(*s);
  }
  return std::nullopt;
}

}  // namespace pellakin::workflows
