#include "engine/src/workflows/workflow_save.hpp"

#include <fmt/format.h>

#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/core/clock.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::workflows {
namespace {

// The key's value when it is a JSON string, else "".
std::string text_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json& config_of(const Json& node) {
  static const Json none;
  if (!node.is_object()) return none;
  auto it = node.find("config");
  return it == node.end() ? none : *it;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

Result<bool> agent_exists(sqlite::Database& db, std::string_view id) {
  if (id.empty()) return false;
  auto a = agent::load_agent(db, id);
  if (!a) return fail(a.error().message);
  return a->has_value();
}

Result<bool> channel_exists(sqlite::Database& db, const Json& id) {
  auto v = json::as_int64(id);
  if (!v) return false;
  auto e = db.query_value<int64_t>("SELECT EXISTS(SELECT 1 FROM channels WHERE id = ?1)", *v);
  if (!e) return fail(e.error().message);
  return *e && **e != 0;
}

bool valid_node_id(std::string_view id) {
  if (id.empty() || id.size() > 40) return false;
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  return true;
}

bool node_texts_too_long(const std::vector<WorkflowNode>& nodes) {
  auto over = [](const std::string& s) { return s.size() > kNodeTextBytes; };
  for (const auto& n : nodes) {
    bool too_long = std::visit(
        [&](const auto& b) {
          using T = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<T, AgentBody>) return over(b.prompt);
          else if constexpr (std::is_same_v<T, ConditionBody>) return over(b.value);
          else if constexpr (std::is_same_v<T, ApprovalBody>) return over(b.title) || over(b.detail);
          else if constexpr (std::is_same_v<T, MessageBody>) return over(b.text);
          else return false;
        },
        n.body);
    if (too_long) return true;
  }
  return false;
}

Status check_node(sqlite::Database& db, const Json& node, const std::set<std::string>& ids) {
  const std::string kind = text_of(node, "kind");
  const Json& config = config_of(node);
  if (kind == "delay") {
    auto minutes = config.is_object() && config.contains("minutes") ? json::as_int64(config["minutes"]) : std::nullopt;
    if (!minutes || *minutes < 1 || *minutes > 1440) return fail("Delay must be 1 to 1440 minutes");
    return {};
  }
  if (kind == "agent" || kind == "approval") {
    auto known = agent_exists(db, text_of(config, "agentId"));
    if (!known) return std::unexpected(known.error());
    if (!*known) return fail("Unknown agent");
    return {};
  }
  if (kind == "message") {
    const std::string target = text_of(config, "target");
    if (target == "agent") {
      auto known = agent_exists(db, text_of(config, "agentId"));
      if (!known) return std::unexpected(known.error());
      if (!*known) return fail("Unknown agent");
    } else if (target == "channel") {
      auto known = channel_exists(db, config.is_object() && config.contains("channelId") ? config["channelId"] : Json());
      if (!known) return std::unexpected(known.error());
      if (!*known) return fail("Unknown channel");
    } else if (target != "notify") {
      return fail("Unknown message target");
    }
    return {};
  }
  if (kind == "trigger") {
    const std::string mode = text_of(config, "mode");
    if (mode == "manual" || mode == "webhook") return {};
    if (mode == "schedule") {
      Json schedule = config.is_object() && config.contains("schedule") ? config["schedule"] : Json();
      if (auto s = read_schedule(schedule); !s) return std::unexpected(s.error());
      return {};
    }
    return fail("Unknown trigger mode");
  }
  if (kind == "condition") {
    const std::string mode = text_of(config, "mode");
    if (mode != "equals" && mode != "contains" && mode != "regex" && mode != "not-empty" && mode != "model")
      return fail("Unknown condition mode");
    if (mode == "model")
      if (auto ok = check_model_condition(config, db); !ok) return ok;
    const std::string source = text_of(config, "source");
    if (source != "prev" && !ids.contains(source)) return fail("Condition source is a missing node");
    return {};
  }
  return fail("Unknown node kind");
}

struct Checked {
  std::vector<WorkflowNode> nodes;
  std::vector<WorkflowEdge> edges;
};

Result<Checked> check_graph(sqlite::Database& db, const Json& node_values, const Json& edge_values) {
  static const Json empty = Json::array();
  const Json& nodes = node_values.is_array() ? node_values : empty;
  const Json& edges = edge_values.is_array() ? edge_values : empty;
  if (nodes.size() > 50) return fail("Too many nodes");
  if (edges.size() > 120) return fail("Too many edges");
  std::size_t triggers = 0;
  for (const auto& n : nodes) triggers += text_of(n, "kind") == "trigger";
  if (triggers != 1) return fail("Workflow needs exactly one trigger");
  std::map<std::string, std::string> kind_of;
  std::set<std::string> ids;
  for (const auto& n : nodes) {
    std::string id = text_of(n, "id");
    if (!valid_node_id(id)) return fail("Invalid node id");
    if (!ids.insert(id).second) return fail("Duplicate node id");
    kind_of[id] = text_of(n, "kind");
  }
  Checked out;
  for (const auto& e : edges) {
    WorkflowEdge edge{text_of(e, "id"), text_of(e, "from"), text_of(e, "to"), text_of(e, "label")};
    if (!kind_of.contains(edge.from) || !kind_of.contains(edge.to)) return fail("Edge points to a missing node");
    if (kind_of[edge.to] == "trigger") return fail("Edges cannot point to the trigger");
    const bool from_condition = kind_of[edge.from] == "condition";
    if (!from_condition && !edge.label.empty()) return fail("Only condition edges have labels");
    if (from_condition && edge.label != "yes" && edge.label != "no") return fail("Condition edges need yes/no labels");
    out.edges.push_back(std::move(edge));
  }
  std::map<std::pair<std::string, std::string>, int> outgoing;
  for (const auto& e : out.edges) {
    int n = ++outgoing[{e.from, e.label}];
    if (n < 2) continue;
    if (kind_of[e.from] == "condition") return fail("A condition has at most one yes and one no edge");
    return fail("A node has at most one outgoing edge");
  }
  for (const auto& n : nodes)
    if (auto ok = check_node(db, n, ids); !ok) return std::unexpected(ok.error());
  for (const auto& n : nodes) {
    auto read = read_workflow_node(n);
    if (!read) return fail("Invalid workflow node");
    out.nodes.push_back(std::move(*read));
  }
  if (node_texts_too_long(out.nodes)) return fail("Node text is too long");
  return out;
}

Result<std::optional<int64_t>> next_scheduled_start(const std::vector<WorkflowNode>& nodes,
                                                    const std::optional<Workflow>& old, bool enabled, int64_t now) {
  auto schedule = trigger_schedule(nodes);
  if (!schedule) return std::optional<int64_t>();
  if (old) {
    auto old_schedule = trigger_schedule(old->nodes);
    if (old_schedule && *old_schedule == *schedule) {
      if (enabled && old->enabled) return old->next_run_at;
      return next_run_at(*schedule, now);
    }
  }
  if (auto ok = check_schedule(*schedule, now); !ok) return std::unexpected(ok.error());
  auto first = schedule_first_run(*schedule, now);
  if (!first) return std::unexpected(first.error());
  return std::optional<int64_t>(*first);
}

}  // namespace

bool model_name_chars_ok(std::string_view text) {
  for (unsigned char c : text)
    if (!std::isalnum(c) && std::string_view("-_.:/[]").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  return true;
}

Status check_model_condition(const Json& config, sqlite::Database& db) {
  const std::string agent_id = text_of(config, "agentId");
  if (text::trim(agent_id).empty()) return fail("Model conditions need an agent");
  auto known = agent_exists(db, agent_id);
  if (!known) return std::unexpected(known.error());
  if (!*known) return fail("Unknown agent");
  const std::string question = text_of(config, "value");
  if (text::trim(question).empty()) return fail("Model conditions need a question");
  if (char_count(question) > 2000) return fail("Question is too long");
  const std::string model = text_of(config, "model");
  if (!text::trim(model).empty() && (model.size() > 100 || !model_name_chars_ok(model))) return fail("Invalid model");
  const std::string effort = text_of(config, "effort");
  if (!text::trim(effort).empty() && effort != "low" && effort != "medium" && effort != "high" && effort != "xhigh" &&
      effort != "max")
    return fail("Unknown effort");
  return {};
}

Result<Workflow> check_and_save_workflow(core::Core& core, const WorkflowSave& save) {
  auto saved = core.with_db([&](sqlite::Database& db) -> Result<Workflow> {
    auto tx = sqlite::Transaction::immediate(db);
    if (!tx) return fail(tx.error().message);
    std::optional<Workflow> old;
    if (save.id) {
      auto loaded = load_workflow(db, *save.id);
      if (!loaded) return fail(loaded.error().message);
      if (!*loaded) return fail("Unknown workflow");
      old = std::move(*loaded);
    }
    const std::string name(text::trim(save.name));
    if (name.empty()) return fail("Workflow name is required");
    if (char_count(name) > 80) return fail("Workflow name is too long");
    auto graph = check_graph(db, save.nodes, save.edges);
    if (!graph) return std::unexpected(graph.error());
    const int64_t now = now_unix_ms();
    auto next = next_scheduled_start(graph->nodes, old, save.enabled, now);
    if (!next) return std::unexpected(next.error());
    const std::string nodes_json = write_node_body(graph->nodes);
    const std::string edges_json = write_edges_json(graph->edges);
    auto st = old ? db.query(fmt::format("UPDATE workflows SET name = ?2, enabled = ?3, version = version + 1, "
                                         "nodes_json = ?4, edges_json = ?5, next_run_at = ?6, updated_at = ?7 "
                                         "WHERE id = ?1 RETURNING {}",
                                         WORKFLOW_COLUMNS),
                             *save.id, name, save.enabled, nodes_json, edges_json, *next, now)
                  : db.query(fmt::format("INSERT INTO workflows (name, enabled, version, nodes_json, edges_json, "
                                         "next_run_at, created_at, updated_at) VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6, ?6) "
                                         "RETURNING {}",
                                         WORKFLOW_COLUMNS),
                             name, save.enabled, nodes_json, edges_json, *next, now);
    if (!st) return fail(st.error().message);
    auto has = st->step();
    if (!has) return fail(has.error().message);
    if (!*has) return fail("Unknown workflow");
    auto w = workflow_from_row(*st);
    if (!w) return fail(w.error().message);
    if (auto rest = st->step(); !rest) return fail(rest.error().message);
    if (auto r = db.execute("INSERT INTO workflow_versions (workflow_id, version, name, nodes_json, edges_json, "
                            "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                            w->id, w->version, name, nodes_json, edges_json, now);
        !r)
      return fail(r.error().message);
    if (auto r = db.execute("DELETE FROM workflow_versions WHERE workflow_id = ?1 AND version <= ?2", w->id,
                            w->version - kVersionsKept);
        !r)
      return fail(r.error().message);
    if (auto c = tx->commit(); !c) return fail(c.error().message);
    return std::move(*w);
  });
  if (saved) emit_workflow_event(core, *saved);
  return saved;
}

}  // namespace pellakin::workflows
