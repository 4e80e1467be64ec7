#include "engine/src/goals/goal_tools.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/approvals/message_approval.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/goals/goal_items.hpp"
#include "engine/src/goals/goal_ledger.hpp"
#include "engine/src/goals/goal_tables.hpp"

namespace pellakin::goals {
namespace {

constexpr const char* kNoGoal = "This run has no goal";

bool is_batch_op(std::string_view op) {
  return op == "goal_next_item" || op == "goal_item_done" || op == "goal_item_failed" || op == "goal_add_items";
}

Result<int64_t> item_id_of(const Json& request) {
  auto it = request.find("id");
  if (it == request.end()) return fail("id must be an integer");
  auto id = json::as_int64(*it);
  if (!id) return fail("id must be an integer");
  return *id;
}

Result<Json> tool_note(core::Core& core, const Goal& goal, int64_t task, const Json& request) {
  auto it = request.find("text");
  std::string_view text = it != request.end() && it->is_string() ? text::trim(it->get_ref<const std::string&>()) : "";
  if (text.empty()) return fail("Note must not be blank");
  if (text::char_count(text) > 500) return fail("Note is longer than 500 characters");
  // The note keeps what the writing run reaches, as the goal's items do.
  auto agent = core::get_agent(core, goal.agent_id);
  if (!agent) return fail("agent not found");
  add_goal_event(core, goal.id, task, "note", text, approvals::own_run_reach(core, *agent));
  return Json{{"ok", true}};
}

Result<Json> tool_status(const Goal& goal) {
  const GoalItemCounts c = goal.items.value_or(GoalItemCounts{});
  const double left = goal.max_cost_usd - (goal.cost_usd + goal.verifier_cost_usd);
  Json out = Json::object();
  out["budgetLeftUsd"] = std::isfinite(left) ? Json(left > 0 ? left : 0.0) : Json(nullptr);
  out["condition"] = goal.condition;
  out["done"] = c.done;
  out["failed"] = c.failed;
  out["pending"] = c.pending + c.in_flight;
  out["turn"] = goal.turns + 1;
  return out;
}

Result<Json> tool_next_item(core::Core& core, const Goal& goal, int64_t task) {
  auto& counter = goal_tables(core).item_counter;
  // The slot is taken before the lease, so two calls at once cannot both pass the limit.
  const bool reserved = counter.with([&](auto& map) {
    int64_t& n = map[task];
    if (n >= goal.items_per_turn) return false;
    ++n;
    return true;
  });
  auto give_back = [&] {
    counter.with([&](auto& map) {
      if (auto it = map.find(task); it != map.end() && it->second > 0) --it->second;
    });
  };
  if (!reserved) {
    auto left = count_open_goal_items(core, goal.id);
    if (!left) return std::unexpected(left.error());
    return Json{{"item", nullptr}, {"left", *left}, {"stop", "Turn item limit reached; end your turn."}};
  }
  auto leased = core.with_db([&](sqlite::Database& db) { return lease_next_goal_item(db, goal.id, task); });
  if (!leased) {
    give_back();
    return fail(leased.error().message);
  }
  if (!*leased) give_back();
  auto left = count_open_goal_items(core, goal.id);
  if (!left) return std::unexpected(left.error());
  if (!*leased) return Json{{"item", nullptr}, {"left", *left}, {"stop", "No items left."}};
  Json item = Json{{"attempt", (*leased)->attempts}, {"id", (*leased)->id}, {"input", (*leased)->input}};
  return Json{{"item", std::move(item)}, {"left", *left}};
}

Result<Json> tool_item_done(core::Core& core, const Goal& goal, int64_t task, const Json& request) {
  auto r = request.find("result");
  Json result = r == request.end() ? Json(nullptr) : *r;
  auto id = item_id_of(request);
  if (!id) return std::unexpected(id.error());
  auto left = complete_goal_item(core, goal, task, *id, result);
  if (!left) return std::unexpected(left.error());
  emit_goal_event(core, goal.id);
  return Json{{"left", *left}, {"ok", true}};
}

Result<Json> tool_item_failed(core::Core& core, const Goal& goal, int64_t task, const Json& request) {
  auto e = request.find("error");
  if (e == request.end() || !e->is_string() || text::trim(e->get_ref<const std::string&>()).empty())
    return fail("error must not be blank");
  auto r = request.find("retry");
  const bool retry = r == request.end() || !r->is_boolean() || r->get<bool>();
  auto id = item_id_of(request);
  if (!id) return std::unexpected(id.error());
  // The reason is the run's words: its line keeps what the run reaches, as a note does.
  auto agent = core::get_agent(core, goal.agent_id);
  if (!agent) return fail("agent not found");
  auto again = fail_goal_item(core, goal, task, *id, e->get_ref<const std::string&>(), retry,
                              approvals::own_run_reach(core, *agent));
  if (!again) return std::unexpected(again.error());
  emit_goal_event(core, goal.id);
  return Json{{"ok", true}, {"willRetry", *again}};
}

Result<Json> tool_add_items(core::Core& core, const Goal& goal, int64_t task, const Json& request) {
  auto it = request.find("items");
  if (it == request.end() || !it->is_array()) return fail("items must be an array of strings");
  std::vector<std::string> texts;
  for (const auto& v : *it) {
    if (!v.is_string()) return fail("items must be an array of strings");
    texts.push_back(v.get<std::string>());
  }
  // The items keep what the adding run reaches: the user may widen the agent before they are worked on.
  auto agent = core::get_agent(core, goal.agent_id);
  if (!agent) return fail("agent not found");
  const int64_t reach = approvals::own_run_reach(core, *agent);
  auto added = core.with_db([&](sqlite::Database& db) -> Result<ItemsAdded> {
    if (auto room = check_goal_item_room(db, goal.id, texts.size()); !room) return std::unexpected(room.error());
    auto r = insert_goal_items(db, goal.id, texts, reach);
    if (!r) return fail(r.error().message);
    return *r;
  });
  if (!added) return std::unexpected(added.error());
  add_goal_event(core, goal.id, task, "item",
                 fmt::format("Agent added {} items ({} duplicates)", added->added, added->duplicates));
  emit_goal_event(core, goal.id);
  return Json{{"added", added->added}, {"duplicates", added->duplicates}, {"total", added->total}};
}

}  // namespace

Result<Goal> find_run_goal(core::Core& core, std::string_view agent_id, std::optional<int64_t> task_id) {
  if (!task_id) return fail(kNoGoal);
  struct RunRow {
    std::string agent, status;
    std::optional<int64_t> goal;
  };
  auto row = core.with_db([&](sqlite::Database& db) -> Result<std::optional<RunRow>> {
    auto st = db.query("SELECT agent_id, status, goal_id FROM tasks WHERE id = ?1", *task_id);
    if (!st) return fail(st.error().message);
    auto has = st->step();
    if (!has) return fail(has.error().message);
    if (!*has) return std::optional<RunRow>();
    return std::optional<RunRow>(RunRow{st->text(0), st->text(1), st->opt_int64(2)});
  });
  if (!row) return std::unexpected(row.error());
  if (!*row || (*row)->agent != agent_id || (*row)->status != "running" || !(*row)->goal) return fail(kNoGoal);
  auto goal = core.with_db([&](sqlite::Database& db) { return load_goal(db, *(*row)->goal); });
  if (!goal) return fail(goal.error().message);
  if (!*goal || !is_live_status((*goal)->status)) return fail(kNoGoal);
  return std::move(**goal);
}

Result<Json> run_goal_tool(core::Core& core, std::string_view op, std::string_view agent_id,
                           std::optional<int64_t> task_id, const Json& request) {
  if (op == "goal_enabled") {
    auto goal = find_run_goal(core, agent_id, task_id);
    return goal ? Json(goal->mode) : Json(false);
  }
  auto goal = find_run_goal(core, agent_id, task_id);
  if (!goal) return std::unexpected(goal.error());
  const bool known = op == "goal_note" || op == "goal_status" || is_batch_op(op);
  if (!known) return fail("unknown goal op");
  if (is_batch_op(op) && goal->mode != "batch") return fail("This goal has no items");
  const int64_t task = *task_id;
  if (op == "goal_note") return tool_note(core, *goal, task, request);
  if (op == "goal_status") return tool_status(*goal);
  if (op == "goal_next_item") return tool_next_item(core, *goal, task);
  if (op == "goal_item_done") return tool_item_done(core, *goal, task, request);
  if (op == "goal_item_failed") return tool_item_failed(core, *goal, task, request);
  return tool_add_items(core, *goal, task, request);
}

}  // namespace pellakin::goals
