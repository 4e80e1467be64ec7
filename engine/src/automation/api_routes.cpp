#include "engine/src/automation/api_routes.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/automation/automation_settings.hpp"
#include "engine/src/automation/calendar_feed.hpp"
#include "engine/src/automation/webhook_delivery.hpp"
#include "engine/src/chat/prompt_queue.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/workflows/routine_runs.hpp"
#include "engine/src/workflows/routines.hpp"
#include "engine/src/workflows/waits.hpp"
#include "engine/src/workflows/workflow_engine.hpp"
#include "engine/src/workflows/workflow_graph.hpp"

namespace pellakin::automation {
namespace {

Result<std::vector<std::string>> api_agent_ids(core::Core& core) {
  return core.with_db([](sqlite::Database& db) { return read_automation_agent_ids(db); });
}

bool listed(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool absent_body(std::string_view body) {
  return body.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

// The body as a JSON object, or the 400 reply.
std::variant<Json, AutomationReply> read_json_object_body(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return reply_json_error(400, "Invalid JSON");
  return std::move(*parsed);
}

AutomationReply list_api_agents(core::Core& core) {
  // The three fields of every agent in the engine's agent order, beside the list, in one hold.
  auto listed_agents = core.with_db([](sqlite::Database& db) -> Result<Json> {
    auto ids = read_automation_agent_ids(db);
    if (!ids) return std::unexpected(ids.error());
    auto st = db.cached("SELECT id, name, status FROM agents ORDER BY created_at, rowid");
    if (!st) return std::unexpected(db::sql_error_text(st.error()));
    Json out = Json::array();
    while (true) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(db::sql_error_text(row.error()));
      if (!*row) break;
      std::string id = (*st)->text(0);
      if (listed(*ids, id)) out.push_back(Json{{"id", std::move(id)}, {"name", (*st)->text(1)}, {"status", (*st)->text(2)}});
    }
    return out;
  });
  if (!listed_agents) return reply_json_error(500, listed_agents.error());
  return reply_json(200, *listed_agents);
}

AutomationReply post_message_route(core::Core& core, const std::string& agent_id, const std::string& body) {
  if (!is_api_agent(core, agent_id)) return reply_json_error(404, "Unknown agent");
  auto object = read_json_object_body(body);
  if (auto* refused = std::get_if<AutomationReply>(&object)) return std::move(*refused);
  const Json& fields = std::get<Json>(object);
  auto content = fields.find("content");
  if (content == fields.end() || !content->is_string()) return reply_json_error(400, "content is required");
  return post_api_message(core, agent_id, content->get<std::string>());
}

AutomationReply wake_route(core::Core& core, const std::string& agent_id, const std::string& body) {
  if (!is_api_agent(core, agent_id)) return reply_json_error(404, "Unknown agent");
  std::optional<std::string> wait_id;
  std::string payload;
  if (!absent_body(body)) {
    auto object = read_json_object_body(body);
    if (auto* refused = std::get_if<AutomationReply>(&object)) return std::move(*refused);
    const Json& fields = std::get<Json>(object);
    if (auto w = fields.find("waitId"); w != fields.end() && !w->is_null()) {
      if (!w->is_string()) return reply_json_error(400, "waitId must be a string");
      wait_id = w->get<std::string>();
    }
    auto p = fields.find("payload");
    payload = payload_text(p == fields.end() ? nullptr : &*p);
  }
  return wake_agent_waits(core, agent_id, wait_id, payload);
}

AutomationReply list_routines_route(core::Core& core) {
  auto ids = api_agent_ids(core);
  if (!ids) return reply_json_error(500, ids.error());
  auto routines = core.with_db([](sqlite::Database& db) { return workflows::load_routines(db); });
  if (!routines) return reply_json_error(500, db::sql_error_text(routines.error()));
  Json out = Json::array();
  for (const auto& r : *routines) {
    if (listed(*ids, r.agent_id)) out.push_back(workflows::routine_json(r));
  }
  return reply_json(200, out);
}

AutomationReply run_routine_route(core::Core& core, int64_t id, const std::string& body) {
  std::optional<std::string> payload;
  if (!absent_body(body)) {
    auto object = read_json_object_body(body);
    if (auto* refused = std::get_if<AutomationReply>(&object)) return std::move(*refused);
    const Json& fields = std::get<Json>(object);
    auto p = fields.find("payload");
    payload = payload_text(p == fields.end() ? nullptr : &*p);
  }
  auto routine = core.with_db([id](sqlite::Database& db) { return workflows::read_routine(db, id); });
  if (!routine) return reply_json_error(500, db::sql_error_text(routine.error()));
  if (!*routine || !is_api_agent(core, (*routine)->agent_id)) return reply_json_error(404, "Unknown routine");
  auto task = workflows::trigger_routine_run(core, id, payload, "api");
  if (!task) return error_status_for_message(task.error());
  return reply_task_id(task->id);
}

AutomationReply run_workflow_route(core::Core& core, int64_t id, const std::string& body) {
  auto visible = api_workflow_list(core);
  if (!visible) return reply_json_error(404, "Unknown workflow");
  bool found = std::any_of(visible->begin(), visible->end(), [id](const Json& w) {
    auto it = w.find("id");
    return it != w.end() && it->is_number_integer() && it->get<int64_t>() == id;
  });
  if (!found) return reply_json_error(404, "Unknown workflow");
  std::optional<std::string> input;
  if (!absent_body(body)) {
    auto object = read_json_object_body(body);
    if (auto* refused = std::get_if<AutomationReply>(&object)) return std::move(*refused);
    const Json& fields = std::get<Json>(object);
    if (auto i = fields.find("input"); i != fields.end() && !i->is_null()) {
      if (!i->is_string()) return reply_json_error(400, "input must be a string");
      input = i->get<std::string>();
    }
  }
  auto run = workflows::start_workflow_run(core, id, input, workflows::RunOrigin::api);
  if (!run) return error_status_for_message(run.error());
  return reply_json(200, workflows::workflow_run_json(*run));
}

AutomationReply get_task_route(core::Core& core, int64_t id) {
  struct Row {
    std::string agent_id;
    std::optional<int64_t> thread_id;
    std::string status;
    int64_t created_at = 0;
    std::optional<int64_t> duration_ms;
    std::optional<double> cost_usd;
    std::optional<std::string> answer;
  };
  auto row = core.with_db([id](sqlite::Database& db) -> sqlite::Result<std::optional<Row>> {
    auto st = db.cached(
        "SELECT t.agent_id, t.thread_id, t.status, t.created_at, t.duration_ms, t.cost_usd, (SELECT m.content FROM "
        "task_answers a JOIN messages m ON m.id = a.message_id WHERE a.task_id = t.id) FROM tasks t WHERE t.id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = (*st)->bind_all(id); !b) return std::unexpected(b.error());
    auto step = (*st)->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return std::optional<Row>();
    const sqlite::Statement& s = **st;
    return std::optional<Row>(Row{s.text(0), s.opt_int64(1), s.text(2), s.int64(3), s.opt_int64(4), s.opt_real(5),
                                  s.opt_text(6)});
  });
  if (!row) return reply_json_error(500, db::sql_error_text(row.error()));
  if (!*row || !is_api_agent(core, (*row)->agent_id)) return reply_json_error(404, "Unknown task");
  const Row& r = **row;
  Json cost = r.cost_usd && std::isfinite(*r.cost_usd) ? Json(*r.cost_usd) : Json(nullptr);
  Json out = Json::object();
  out["agentId"] = r.agent_id;
  out["answer"] = r.answer ? Json(*r.answer) : Json(nullptr);
  out["costUsd"] = cost;
  out["createdAt"] = r.created_at;
  out["durationMs"] = r.duration_ms ? Json(*r.duration_ms) : Json(nullptr);
  out["id"] = id;
  out["status"] = r.status;
  out["threadId"] = r.thread_id ? Json(*r.thread_id) : Json(nullptr);
  return reply_json(200, out);
}

}  // namespace

bool is_api_agent(core::Core& core, std::string_view agent_id) {
  auto ids = api_agent_ids(core);
  return ids && listed(*ids, agent_id);
}

Result<Json> api_workflow_list(core::Core& core) {
  auto ids = api_agent_ids(core);
  if (!ids) return std::unexpected(ids.error());
  auto all = workflows::load_workflows(core);
  if (!all) return std::unexpected(all.error());
  Json out = Json::array();
  for (const auto& w : *all) {
    Json value = workflows::workflow_value(w);
    bool outside = false;
    if (auto nodes = value.find("nodes"); nodes != value.end() && nodes->is_array()) {
      for (const auto& node : *nodes) {
        auto config = node.find("config");
        if (config == node.end() || !config->is_object()) continue;
        auto agent = config->find("agentId");
        if (agent != config->end() && agent->is_string() && !listed(*ids, agent->get_ref<const std::string&>())) {
          outside = true;
        }
        // Channel members are agents the API list does not govern.
        auto target = config->find("target");
        if (target != config->end() && target->is_string() && *target == "channel") outside = true;
      }
    }
    if (!outside) out.push_back(std::move(value));
  }
  return out;
}

std::string payload_text(const Json* payload) {
  if (!payload || payload->is_null()) return "";
  if (payload->is_string()) return payload->get<std::string>();
  return json::write(*payload);
}

AutomationReply post_api_message(core::Core& core, std::string_view agent_id, const std::string& content) {
  if (!core::get_agent(core, agent_id)) return reply_json_error(404, "Unknown agent");
  if (text::trim(content).empty()) return reply_json_error(400, "content must not be blank");
  chat::ThreadPrompt prompt;
  prompt.agent_id = std::string(agent_id);
  prompt.content = content;
  auto task = chat::queue_thread_prompt(core, prompt);
  if (!task) return error_status_for_message(task.error());
  return reply_task_id(task->id);
}

AutomationReply wake_agent_waits(core::Core& core, std::string_view agent_id, const std::optional<std::string>& wait_id,
                                 std::string_view payload) {
  if (!core::get_agent(core, agent_id)) return reply_json_error(404, "Unknown agent");
  if (wait_id) {
    auto wait = core.with_db([&](sqlite::Database& db) { return workflows::read_wait(db, *wait_id); });
    if (!wait) return error_status_for_message(db::sql_error_text(wait.error()));
    if (!*wait || (*wait)->agent_id != agent_id) return error_status_for_message("Unknown wait");
    auto task = workflows::wake_wait(core, **wait, payload);
    if (!task) return error_status_for_message(task.error());
    workflows::emit_wait_event(core);
    return reply_task_id(task->id);
  }
  auto waits = workflows::query_waits(core, std::string(agent_id));
  if (!waits) return error_status_for_message(waits.error());
  Json task_ids = Json::array();
  std::optional<std::string> failure;
  for (const auto& w : *waits) {
    auto task = workflows::wake_wait(core, w, payload);
    if (!task) {
      failure = task.error();
      break;
    }
    task_ids.push_back(task->id);
  }
  if (!waits->empty()) workflows::emit_wait_event(core);
  if (failure) return error_status_for_message(*failure);
  if (waits->empty()) return reply_json_error(404, "No open waits");
  return reply_json(200, Json{{"taskIds", std::move(task_ids)}});
}

AutomationReply route_automation_request(core::Core& core, const AutomationRequest& request,
                                         const AutomationRoute& route, const std::optional<Webhook>& webhook,
                                         const std::string& body) {
  return std::visit(
      [&](const auto& r) -> AutomationReply {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, route::ListAgents>) return list_api_agents(core);
        else if constexpr (std::is_same_v<R, route::PostMessage>) return post_message_route(core, r.agent_id, body);
        else if constexpr (std::is_same_v<R, route::WakeAgent>) return wake_route(core, r.agent_id, body);
        else if constexpr (std::is_same_v<R, route::ListRoutines>) return list_routines_route(core);
        else if constexpr (std::is_same_v<R, route::RunRoutine>) return run_routine_route(core, r.id, body);
        else if constexpr (std::is_same_v<R, route::ListWorkflows>) {
          auto list = api_workflow_list(core);
          if (!list) return reply_json_error(500, list.error());
          return reply_json(200, *list);
        } else if constexpr (std::is_same_v<R, route::RunWorkflow>) return run_workflow_route(core, r.id, body);
        else if constexpr (std::is_same_v<R, route::GetTask>) return get_task_route(core, r.id);
        else if constexpr (std::is_same_v<R, route::Feed>) return calendar_feed(core);
        else if constexpr (std::is_same_v<R, route::Hook>) {
          if (!webhook) return reply_json_error(404, "Not found");
          return verify_webhook_delivery(core, *webhook, read_signature_headers(request.headers), body, false);
        } else return reply_json_error(404, "Not found");
      },
      route);
}

}  // namespace pellakin::automation
