#include "engine/src/goals/goal_facts.hpp"

#include <fmt/format.h>

#include "base/crypto/sha256.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/goals/goal_text.hpp"
#include "engine/src/run/task_changes.hpp"

namespace pellakin::goals {

std::string last_assistant_answer(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id,
                                  int64_t first_message_id) {
  auto text = core.with_db([&](sqlite::Database& db) {
    return db.query_value<std::string>(
        "SELECT content FROM messages WHERE agent_id = ?1 AND thread_id IS ?2 AND role = 'assistant' AND id > ?3 "
        "ORDER BY id DESC LIMIT 1",
        agent_id, thread_id, first_message_id);
  });
  return text && *text ? **text : std::string();
}

bool task_no_secrets(core::Core& core, int64_t task_id) {
  auto mark = core.with_db([&](sqlite::Database& db) {
    return db.query_value<int64_t>("SELECT no_secrets FROM tasks WHERE id = ?1", task_id);
  });
  return mark && *mark && **mark != 0;
}

bool approvals_waiting(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id, int64_t since) {
  auto found = core.with_db([&](sqlite::Database& db) {
    return db.query_value<int64_t>(
        "SELECT EXISTS(SELECT 1 FROM approvals WHERE agent_id = ?1 AND thread_id IS ?2 AND "
        "(status = 'pending' OR (status = 'expired' AND created_at >= ?3)))",
        agent_id, thread_id, since);
  });
  return found && *found && **found != 0;
}

bool other_tasks_in_thread(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id,
                           int64_t excluded) {
  auto found = core.with_db([&](sqlite::Database& db) {
    return db.query_value<int64_t>(
        "SELECT EXISTS(SELECT 1 FROM tasks WHERE agent_id = ?1 AND thread_id IS ?2 AND id <> ?3 AND "
        "status IN ('queued', 'running') AND source IS NOT 'learn')",
        agent_id, thread_id, excluded);
  });
  return !found || !*found || **found != 0;
}

sqlite::Result<bool> turn_wrote_goal_notes(sqlite::Database& db, int64_t goal_id, int64_t task_id) {
  auto found = db.query_value<int64_t>(
      "SELECT EXISTS(SELECT 1 FROM goal_events WHERE goal_id = ?1 AND task_id = ?2 AND kind IN ('note', 'item'))",
      goal_id, task_id);
  if (!found) return std::unexpected(found.error());
  return found->value_or(0) != 0;
}

std::string answer_fingerprint(std::string_view text) {
  std::string masked(text);
  for (char& c : masked) {
    if (c >= '0' && c <= '9') c = '0';
  }
  return crypto::sha256_hex(text::trim(masked));
}

std::string iteration_facts(core::Core& core, const Goal& goal, int64_t task_id,
                            const std::vector<std::string>& tool_calls, const GoalRunInfo& info) {
  std::string out = fmt::format("Iteration {} (run status done). Tool calls: {}", goal.turns, tool_calls.size());
  if (!tool_calls.empty()) {
    out += "\nTool calls (first 30):";
    for (std::size_t i = 0; i < tool_calls.size() && i < 30; ++i) {
      out += '\n';
      out += first_line_excerpt(tool_calls[i], 120);
    }
  }
  auto stored = core.with_db([&](sqlite::Database& db) {
    return db.query_value<std::string>("SELECT changes_json FROM tasks WHERE id = ?1", task_id);
  });
  std::optional<run::TaskChanges> changes;
  if (stored && *stored) changes = run::read_task_changes(**stored);
  if (changes) {
    if (!changes->files.empty()) {
      out += "\nChanged files:";
      for (std::size_t i = 0; i < changes->files.size() && i < 50; ++i) {
        out += fmt::format("\n{} {}", changes->files[i].status, changes->files[i].path);
      }
    }
  } else if (info.files_changed) {
    out += "\nFiles changed (list unavailable)";
  }
  if (info.refused_call) out += fmt::format("\nRefused calls: {}", *info.refused_call);
  if (goal.items) {
    const auto& c = *goal.items;
    out += fmt::format("\nItems: {} done, {} failed, {} pending, {} total", c.done, c.failed, c.pending + c.in_flight,
                       c.total);
  }
  return out;
}

}  // namespace pellakin::goals
