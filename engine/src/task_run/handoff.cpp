#include "engine/src/task_run/handoff.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <variant>

#include "base/json/json.hpp"
#include "base/sqlite/read_transaction.hpp"
#include "base/sqlite/row_values.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/approvals/approval_expiry.hpp"
#include "engine/src/approvals/message_approval.hpp"
#include "engine/src/core/load_settings.hpp"
#include "engine/src/goals/goal_text.hpp"
#include "engine/src/pipeline/run_prompt_texts.hpp"
#include "engine/src/pipeline/steer.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/run/end_steps.hpp"
#include "engine/src/run/provider_lookup.hpp"
#include "engine/src/task_run/start_checks.hpp"
#include "engine/src/turn/turn_prep.hpp"

namespace pellakin::task_run {

namespace {

constexpr std::size_t kReplayRows = 200;
constexpr std::size_t kReplayChars = 32000;

}  // namespace

std::optional<std::string> handoff_block(const std::vector<ReplayRow>& newest_first) {
  std::size_t budget = kReplayChars;
  std::vector<std::string> lines;
  for (const auto& row : newest_first) {
    if (budget == 0) break;
    std::string line = (row.role == "user" ? "User: " : "Assistant: ") + rt::redact_secrets(row.content);
    std::size_t n = text::char_count(line);
    if (n <= budget) {
      budget -= n;
      lines.push_back(std::move(line));
      continue;
    }
    lines.push_back(goals::keep_last_chars(line, budget));
    break;
  }
  if (lines.empty()) return std::nullopt;
  std::reverse(lines.begin(), lines.end());
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += "\n\n";
    joined += lines[i];
  }
  return "[Context handoff: this conversation continued on another model. Its recent messages, oldest first.]\n\n" +
         joined + "\n\n[End of handoff. The current request follows.]\n\n";
}

sqlite::Result<ReplayRow> message_pair_from_row(const sqlite::Statement& st) {
  ReplayRow row;
  sqlite::row::Reader read{st, std::nullopt};
  read(row.role, sqlite::row::text, 0);
  read(row.content, sqlite::row::text, 1);
  if (read.error) return std::unexpected(*read.error);
  return row;
}

namespace {

bool is_endpoint_provider(core::Core& core, std::string_view provider) {
  auto spec = run::get_provider_spec(core, provider);
  return spec && std::holds_alternative<providers::EndpointProvider>(*spec);
}

std::optional<std::string> replay_block(core::Core& core, const agent::Agent& agent, const run::Task& task) {
  return core.with_db([&](sqlite::Database& db) -> std::optional<std::string> {
    auto since = db.query_value<std::optional<int64_t>>(
        "SELECT handoff_since FROM provider_sessions WHERE agent_id = ?1 AND thread_id = ?2 AND provider = ?3",
        agent.id, task.thread_id.value_or(0), agent.provider);
    if (!since || !*since || !**since) return std::nullopt;
    auto st = db.query(
        "SELECT role, content FROM messages WHERE agent_id = ?1 AND thread_id IS ?2 AND id > ?3 AND role IN "
        "('user', 'assistant') AND (task_id IS NULL OR (task_id != ?4 AND task_id NOT IN (SELECT id FROM tasks "
        "WHERE agent_id = ?1 AND status = 'queued'))) ORDER BY id DESC LIMIT ?5",
        agent.id, task.thread_id, ***since, task.id, static_cast<int64_t>(kReplayRows));
    if (!st) return std::nullopt;
    std::vector<ReplayRow> rows;
    for (;;) {
      auto row = st->step();
      if (!row) return std::nullopt;
      if (!*row) break;
      auto pair = message_pair_from_row(*st);
      if (!pair) return std::nullopt;
      rows.push_back(std::move(*pair));
    }
    return handoff_block(rows);
  });
}

}  // namespace

rt::Task<std::string> run_turn_with_handoff(const core::CorePtr& core, const TurnServices& services,
                                            const agent::Agent& agent, const run::Task& task, turn::TurnInput input,
                                            turn::CancelSignal& stop) {
  const bool lean_voice = turn::voice_lean_run(*core, agent.provider, task);
  const bool applies = !lean_voice && task.prompt != pipeline::MEMORY_REVIEW_PROMPT;
  if (applies && !is_endpoint_provider(*core, agent.provider)) {
    if (auto block = replay_block(*core, agent, task)) input = prefix_turn_input(std::move(input), *block);
  }

  std::string outcome;
  {
    auto first = services.run_turn(core, agent, task, input, stop);
    outcome = co_await std::move(first);
  }
  if (outcome == "stale") {
    if (services.note_session_expired) services.note_session_expired(*core, agent.id, task.thread_id);
    auto reloaded = load_run_agent(*core, task);
    if (!reloaded) {
      outcome = "failed";
    } else {
      reloaded->model = agent.model;
      auto again = services.run_turn(core, *reloaded, task, input, stop);
      outcome = co_await std::move(again);
    }
  }

  // One read for both looks: whether another run of the agent runs, and whether a hand-off mark
  // waits to be cleared (mostly none: then the write lock is not taken).
  const bool clear_mark = outcome == "done" && applies;
  bool other_run = false;
  bool marked = false;
  core->with_db([&](sqlite::Database& db) {
    sqlite::ReadTransaction moment(db);
    other_run = !run::no_other_run_running(db, agent.id, task.id);
    if (!clear_mark) return;
    auto found = db.query_value<int64_t>(
        "SELECT EXISTS(SELECT 1 FROM provider_sessions WHERE agent_id = ?1 AND thread_id = ?2 AND provider = ?3 "
        "AND handoff_since IS NOT NULL)",
        agent.id, task.thread_id.value_or(0), agent.provider);
    marked = !found || !*found || **found != 0;  // unsure: cleared anyway
  });
  auto filter = other_run ? approvals::ApprovalFilter::of_chat_outside_workflows(agent.id, task.thread_id)
                          : approvals::ApprovalFilter::of_agent_outside_workflows(agent.id);
  (void)approvals::expire_approvals(*core, std::move(filter).sparing(std::string(approvals::kHeldMessageKind)));

  if (marked) {
    core->with_db([&](sqlite::Database& db) {
      (void)db.execute(
          "UPDATE provider_sessions SET handoff_since = NULL WHERE agent_id = ?1 AND thread_id = ?2 AND provider = ?3",
          agent.id, task.thread_id.value_or(0), agent.provider);
    });
  }
  co_return outcome;
}

}  // namespace pellakin::task_run
