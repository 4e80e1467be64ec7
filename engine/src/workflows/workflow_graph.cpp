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

using Reader = f::StructReader::ReadValue;

Reader text_into(std::string& out) {
  return [&out](const Json& v) { return f::read_text(v, out); };
}
Reader opt_text_into(std::optional<std::string>& out) {
  return [&out](const Json& v) { return f::read_opt_text(v, out); };
}

// Any JSON value but null; the keys of its objects come back in byte order when written.
Json sorted_copy(const Json& v) {
  auto parsed = json::parse(json::write_sorted(v));
  return parsed ? std::move(*parsed) : v;
}

Json config_json(const NodeBody& body) {
  Json c = Json::object();
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, TriggerBody>) {
          c["mode"] = b.mode;
          if (b.schedule) c["schedule"] = sorted_copy(*b.schedule);
        } else if constexpr (std::is_same_v<T, AgentBody>) {
          c["agentId"] = b.agent_id;
          c["prompt"] = b.prompt;
        } else if constexpr (std::is_same_v<T, ConditionBody>) {
          c["mode"] = b.mode;
          c["value"] = b.value;
          c["source"] = b.source;
          if (b.agent_id) c["agentId"] = *b.agent_id;
          if (b.model) c["model"] = *b.model;
          if (b.effort) c["effort"] = *b.effort;
        } else if constexpr (std::is_same_v<T, ApprovalBody>) {
          c["agentId"] = b.agent_id;
          c["title"] = b.title;
          c["detail"] = b.detail;
        } else if constexpr (std::is_same_v<T, MessageBody>) {
          c["target"] = b.target;
          if (b.channel_id) c["channelId"] = *b.channel_id;
          if (b.agent_id) c["agentId"] = *b.agent_id;
          c["text"] = b.text;
        } else {
          c["minutes"] = b.minutes;
        }
      },
      body);
  return c;
}

constexpr record::Field<WorkflowNode> node_fields[] = {
    {"id", &WorkflowNode::id},
    {"x", &WorkflowNode::x},
    {"y", &WorkflowNode::y},
    {"kind", [](const WorkflowNode& n) { return Json(std::string(node_kind_name(n.body))); }},
    {"config", [](const WorkflowNode& n) { return config_json(n.body); }},
};

constexpr record::Field<WorkflowEdge> edge_fields[] = {
    {"id", &WorkflowEdge::id}, {"from", &WorkflowEdge::from}, {"to", &WorkflowEdge::to}, {"label", &WorkflowEdge::label}};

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
  if (kind == "trigger") {
    TriggerBody b;
    auto r = f::StructReader("variant NodeBody::Trigger")
                 .required("mode", text_into(b.mode))
                 .optional("schedule",
                           [&](const Json& v) -> Status {
                             if (!v.is_null()) b.schedule = v;
                             return {};
                           })
                 .read(config);
    if (!r) return std::unexpected(r.error());
    return NodeBody(std::move(b));
  }
  if (kind == "agent") {
    AgentBody b;
    auto r = f::StructReader("variant NodeBody::Agent")
                 .required("agentId", text_into(b.agent_id))
                 .optional("prompt", text_into(b.prompt))
                 .read(config);
    if (!r) return std::unexpected(r.error());
    return NodeBody(std::move(b));
  }
  if (kind == "condition") {
    ConditionBody b;
    auto r = f::StructReader("variant NodeBody::Condition")
                 .required("mode", text_into(b.mode))
                 .optional("value", text_into(b.value))
                 .required("source", text_into(b.source))
                 .optional("agentId", opt_text_into(b.agent_id))
                 .optional("model", opt_text_into(b.model))
                 .optional("effort", opt_text_into(b.effort))
                 .read(config);
    if (!r) return std::unexpected(r.error());
    return NodeBody(std::move(b));
  }
  if (kind == "approval") {
    ApprovalBody b;
    auto r = f::StructReader("variant NodeBody::Approval")
                 .required("agentId", text_into(b.agent_id))
                 .optional("title", text_into(b.title))
                 .optional("detail", text_into(b.detail))
                 .read(config);
    if (!r) return std::unexpected(r.error());
    return NodeBody(std::move(b));
  }
  if (kind == "message") {
    MessageBody b;
    auto r = f::StructReader("variant NodeBody::Message")
                 .required("target", text_into(b.target))
                 .optional("channelId", [&](const Json& v) { return f::read_opt_i64(v, b.channel_id); })
                 .optional("agentId", opt_text_into(b.agent_id))
                 .optional("text", text_into(b.text))
                 .read(config);
    if (!r) return std::unexpected(r.error());
    return NodeBody(std::move(b));
  }
  if (kind == "delay") {
    DelayBody b;
    auto r = f::StructReader("variant NodeBody::Delay")
                 .required("minutes", [&](const Json& v) { return f::read_i64(v, b.minutes); })
                 .read(config);
    if (!r) return std::unexpected(r.error());
    return NodeBody(b);
  }
  return failf("unknown variant `{}`, expected one of `trigger`, `agent`, `condition`, `approval`, `message`, `delay`",
               kind);
}

Result<WorkflowNode> read_workflow_node(const Json& value) {
  WorkflowNode node;
  std::string kind;
  std::optional<Json> config;
  std::optional<double> x, y;
  auto r = f::StructReader("WorkflowNode")
               .required("id", text_into(node.id))
               .optional("x", [&](const Json& v) { return f::read_opt_f64(v, x); })
               .optional("y", [&](const Json& v) { return f::read_opt_f64(v, y); })
               .required("kind", text_into(kind))
               .required("config",
                         [&](const Json& v) -> Status {
                           config = v;
                           return {};
                         })
               .read(value);
  if (!r) return std::unexpected(r.error());
  node.x = x.value_or(0);
  node.y = y.value_or(0);
  auto body = read_node_body(kind, *config);
  if (!body) return std::unexpected(body.error());
  node.body = std::move(*body);
  return node;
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
    return f::StructReader("WorkflowEdge", f::ArrayForm::every_field)
        .required("id", text_into(e.id))
        .required("from", text_into(e.from))
        .required("to", text_into(e.to))
        .required("label", text_into(e.label))
        .read(v);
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
