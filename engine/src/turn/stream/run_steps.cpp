#include "engine/src/turn/stream/run_steps.hpp"

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/chat/message_store.hpp"
#include "engine/src/chat/task_extras.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/turn/stream/tool_steps.hpp"

namespace pellakin::turn {

using Clock = std::chrono::steady_clock;

namespace {

int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

Json thread_json(const StepTask& task) { return task.thread_id ? Json(*task.thread_id) : Json(nullptr); }

void store_todos(core::Core& core, const StepTask& task, const std::vector<TodoItem>& all) {
  Json items = Json::array();
  for (std::size_t i = 0; i < all.size() && i < max_todo_items; ++i)
    items.push_back(chat::todo_item_json({all[i].text, all[i].state}));
  std::string text = json::write(items);
  (void)core.with_db([&](sqlite::Database& db) {
    return db.execute(
        "INSERT INTO task_extras (task_id, todos) VALUES (?1, ?2) ON CONFLICT (task_id) DO UPDATE SET todos = ?2",
        task.id, text);
  });
  Json event = {{"taskId", task.id}, {"agentId", task.agent_id}, {"threadId", thread_json(task)}, {"items", items}};
  core::emit_event_json(core, "agent://todos", event);
}

void record_compaction(core::Core& core, const StepTask& task, const Compaction& figures) {
  auto message = core.with_db([&](sqlite::Database& db) -> std::optional<chat::Message> {
    auto notice = db.query_value<int64_t>(
        "SELECT id FROM messages WHERE agent_id = ?1 AND thread_id IS ?2 AND role = 'system' "
        "AND content = 'Compacting context' AND compaction IS NULL AND created_at >= ?3 ORDER BY id DESC LIMIT 1",
        task.agent_id, task.thread_id, task.created_at - 5000);
    if (!notice) return std::nullopt;
    int64_t id = 0;
    if (*notice) {
      id = **notice;
    } else {
      auto added = chat::insert_message(db, task.agent_id, task.thread_id, "system", "Context compacted");
      if (!added) return std::nullopt;
      id = added->id;
    }
    auto st = db.prepare(std::string("UPDATE messages SET compaction = ?2 WHERE id = ?1 RETURNING ") +
                         std::string(chat::MESSAGE_COLUMNS));
    if (!st) return std::nullopt;
    auto row = chat::query_row_message(*st, id, chat::write_compaction(figures));
    if (!row) return std::nullopt;
    return std::move(*row);
  });
  if (message) core::emit_agent_message(core, chat::write_message_json(*message));
}

SubagentEntry* find_subagent(StepState& state, std::string_view id) {
  for (auto& e : state.subagents)
    if (e.id == id) return &e;
  return nullptr;
}

Json optional_ms(const std::optional<int64_t>& ms) { return ms ? Json(*ms) : Json(nullptr); }

// Applies one notice; true when the list changed.
bool apply_subagent_event(StepState& state, const SubagentEvent& event) {
  if (auto* seen = std::get_if<AgentStarted>(&event)) {
    get_or_add_subagent(state, seen->tool_use_id, seen->description);
    return true;
  }
  if (auto* started = std::get_if<TaskStarted>(&event)) {
    auto& e = get_or_add_subagent(state, started->tool_use_id, started->description.value_or("Subagent"));
    e.task_id = started->task_id;
    e.linked = true;
    return true;
  }
  if (auto* progress = std::get_if<TaskProgress>(&event)) {
    auto* e = find_subagent(state, progress->tool_use_id);
    if (!e) return false;
    if (progress->tool_uses) e->steps = uint64_t(std::max<int64_t>(*progress->tool_uses, 0));
    if (progress->duration_ms) e->duration_ms = progress->duration_ms;
    return true;
  }
  if (auto* step = std::get_if<AgentActivity>(&event)) {
    auto* e = find_subagent(state, step->parent_tool_use_id);
    if (!e) return false;
    ++e->steps;
    return true;
  }
  if (auto* note = std::get_if<TaskNotification>(&event)) {
    auto* e = find_subagent(state, note->tool_use_id);
    if (!e) return false;
    set_subagent_state(*e, note->status);
    if (note->tool_uses) e->steps = uint64_t(std::max<int64_t>(*note->tool_uses, 0));
    if (note->duration_ms) e->duration_ms = note->duration_ms;
    return true;
  }
  if (auto* updated = std::get_if<TaskUpdated>(&event)) {
    for (auto& e : state.subagents) {
      if (e.task_id == updated->task_id) {
        bool running = e.state == "running";
        set_subagent_state(e, updated->status);
        return running;
      }
    }
  }
  return false;
}

}  // namespace

SubagentEntry& get_or_add_subagent(StepState& state, std::string_view id, std::string_view title) {
  if (auto* e = find_subagent(state, id)) return *e;
  SubagentEntry entry;
  entry.id = std::string(id);
  entry.title = text::copy_n_chars(rt::redact_secrets(title), 200);
  entry.started = Clock::now();
  state.subagents.push_back(std::move(entry));
  return state.subagents.back();
}

void set_subagent_state(SubagentEntry& entry, std::string_view state) {
  if (entry.state != "running") return;
  entry.state = std::string(state);
  entry.duration_ms = ms_since(entry.started);
}

void write_subagents(const std::vector<SubagentEntry>& subagents, core::Core& core, const StepTask& task) {
  Json list = Json::array();
  for (const auto& e : subagents) {
    list.push_back(chat::subagent_json({e.id, e.title, e.state, static_cast<int64_t>(e.steps), e.duration_ms}));
  }
  std::string text = json::write(list);
  (void)core.with_db([&](sqlite::Database& db) {
    return db.execute(
        "INSERT INTO task_extras (task_id, subagents) VALUES (?1, ?2) "
        "ON CONFLICT (task_id) DO UPDATE SET subagents = ?2",
        task.id, text);
  });
  for (const auto& e : subagents) {
    Json event = {{"taskId", task.id}, {"agentId", task.agent_id}, {"threadId", thread_json(task)},
                  {"id", e.id},        {"title", e.title},          {"state", e.state},
                  {"steps", e.steps},  {"durationMs", optional_ms(e.duration_ms)}};
    core::emit_event_json(core, "agent://subagent", event);
  }
}

void flush_thinking_step(StepState& state, core::Core& core, const StepTask& task) {
  std::string thinking = std::exchange(state.thinking, std::string());
  auto started = std::exchange(state.thinking_started, std::nullopt);
  if (text::trim(thinking).empty()) return;
  run::Step step;
  step.kind = "thinking";
  step.name = "Thinking";
  step.status = "done";
  if (started) step.duration_ms = ms_since(*started);
  std::string clean = rt::redact_secrets(thinking);
  std::optional<run::Step> with_step = step;
  auto stored = core.with_db(
      [&](sqlite::Database& db) { return insert_tool_message(db, task.agent_id, task.thread_id, clean, with_step); });
  if (stored) core::emit_agent_message(core, chat::write_message_json(*stored));
}

void record_subagent_steps(StepState& state, core::Core& core, const StepTask& task, const ParsedLine& line) {
  if (line.thinking_delta) {
    if (!state.thinking_started) state.thinking_started = Clock::now();
    std::size_t room = max_thinking_bytes - std::min(max_thinking_bytes, state.thinking.size());
    state.thinking.append(text::truncate_bytes(*line.thinking_delta, room));
  }
  bool ends_thinking = line.block_stop || !line.messages.empty() || !line.tool_activity.empty() ||
                       line.text_delta.has_value();
  if (ends_thinking) flush_thinking_step(state, core, task);
  if (line.todos) store_todos(core, task, *line.todos);
  if (line.compaction) record_compaction(core, task, *line.compaction);

  bool changed = false;
  for (const auto& event : line.subagent_events) changed |= apply_subagent_event(state, event);
  for (const auto& result : line.tool_results) {
    auto* e = find_subagent(state, result.tool_use_id);
    if (!e || e->state != "running") continue;
    if (!e->linked) {
      set_subagent_state(*e, result.is_error ? "failed" : "completed");
      changed = true;
    } else if (result.is_error) {
      set_subagent_state(*e, "failed");
      changed = true;
    }
  }
  if (changed) write_subagents(state.subagents, core, task);
}

void finish_run_steps(StepState& state, core::Core& core, const StepTask& task, std::string_view run_status) {
  flush_thinking_step(state, core, task);
  std::string final_state = run_status == "done"        ? "completed"
                            : run_status == "cancelled" ? "stopped"
                                                        : "failed";
  bool changed = false;
  for (auto& e : state.subagents) {
    if (e.state != "running") continue;
    e.state = final_state;
    if (!e.duration_ms) e.duration_ms = ms_since(e.started);
    changed = true;
  }
  if (changed) write_subagents(state.subagents, core, task);
}

}  // namespace pellakin::turn
