#include "engine/src/workflows/waits.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/core/random.hpp"
#include "base/record/record_fields.hpp"
#include "base/sqlite/collect_rows.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/chat/queue_message.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"
#include "engine/src/workflows/routine_runs.hpp"

namespace pellakin::workflows {
namespace {

constexpr std::size_t wake_request_bytes = 12'288;
constexpr std::size_t wake_quote_bytes = 8'192;

sqlite::Result<std::vector<Wait>> collect_waits(sqlite::Statement& st) { return sqlite::collect_rows(st, wait_row_mapper); }

// Over the limit: cut at a character boundary and marked with an ellipsis.
std::string quoted(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text::truncate_bytes(text, limit)) + "\u2026";
}

constexpr record::Field<Wait> wait_fields[] = {
    {"id", &Wait::id},                 {"agentId", &Wait::agent_id},
    {"note", &Wait::note},             {"requestText", &Wait::request_text},
    {"routineId", &Wait::routine_id},  {"createdAt", &Wait::created_at},
    {"wokenAt", &Wait::woken_at},
};

}  // namespace

Wait wait_row_mapper(const sqlite::Statement& st) {
  return Wait{st.text(0),     st.text(1),       st.text(2),       st.text(3),
              st.opt_int64(4), st.int64(5), st.opt_int64(6), st.opt_int64(7)};
}

Json wait_json_value(const Wait& w) { return record::to_json<Wait>(w, wait_fields); }

Json waits_json_array(const std::vector<Wait>& waits) {
  Json out = Json::array();
  for (const auto& w : waits) out.push_back(wait_json_value(w));
  return out;
}

std::string new_wait_id() { return "w-" + uuid_v4_simple().substr(0, 12); }

Result<std::vector<Wait>> query_waits(core::Core& core, const std::optional<std::string>& agent_id) {
  auto waits = core.with_db([&](sqlite::Database& db) -> sqlite::Result<std::vector<Wait>> {
    auto st = db.query(
        fmt::format("SELECT {} FROM waits WHERE ?1 IS NULL OR agent_id = ?1 ORDER BY created_at, id", WAIT_COLUMNS),
        agent_id);
    if (!st) return std::unexpected(st.error());
    return collect_waits(*st);
  });
  if (!waits) return fail(waits.error().message);
  return std::move(*waits);
}

sqlite::Result<std::optional<Wait>> read_wait(sqlite::Database& db, std::string_view id) {
  auto st = db.query(fmt::format("SELECT {} FROM waits WHERE id = ?1", WAIT_COLUMNS), id);
  if (!st) return std::unexpected(st.error());
  auto rows = collect_waits(*st);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<Wait>();
  return std::optional<Wait>(std::move(rows->front()));
}

Status delete_wait(core::Core& core, std::string_view id) {
  auto deleted = core.with_db([&](sqlite::Database& db) { return db.execute("DELETE FROM waits WHERE id = ?1", id); });
  if (!deleted) return fail(deleted.error().message);
  if (*deleted == 0) return fail("Unknown wait");
  emit_wait_event(core);
  return {};
}

void emit_wait_event(core::Core& core) {
  auto all = query_waits(core, std::nullopt);
  if (!all) return;
  core::emit_event_json(core, core::events::wait, waits_json_array(*all));
}

std::optional<std::string> running_task_prompt(sqlite::Database& db, std::string_view agent_id) {
  auto prompt = db.query_value<std::string>(
      "SELECT prompt FROM tasks WHERE agent_id = ?1 AND status = 'running' ORDER BY id DESC LIMIT 1", agent_id);
  if (!prompt) return std::nullopt;
  return *prompt;
}

std::string wake_message(const Wait& wait, std::string_view payload) {
  std::vector<std::string> pieces;
  pieces.push_back(fmt::format("[wait {}] The event you were waiting for happened.", wait.id));
  if (!wait.request_text.empty())
    pieces.push_back("Original request:\n" + quoted(wait.request_text, wake_request_bytes));
  pieces.push_back("Your note:\n" + quoted(wait.note, wake_quote_bytes));
  // What arrived with the event comes from outside: fenced like a routine's payload.
  if (auto trimmed = text::trim(payload); !trimmed.empty())
    pieces.push_back(untrusted_payload_block(quoted(trimmed, wake_quote_bytes), "wake"));
  pieces.push_back(fmt::format(
      "This wait stays open and can wake you again. Call close_wait with id {} once you need no more of these.",
      wait.id));
  std::string out;
  for (const auto& piece : pieces) {
    if (!out.empty()) out += "\n\n";
    out += piece;
  }
  return out;
}

Result<run::Task> wake_wait(core::Core& core, const Wait& wait, std::string_view payload) {
  auto task = chat::queue_user_message(core, wait.agent_id, wake_message(wait, payload), std::nullopt,
                                       run::own_run_sender(wait.agent_id, wait.sender_reach));
  if (!task) return task;
  // The task is queued either way; a failed stamp only leaves `woken_at` where it was.
  (void)core.with_db([&](sqlite::Database& db) {
    return db.execute("UPDATE waits SET woken_at = ?2 WHERE id = ?1", wait.id, now_unix_ms());
  });
  return task;
}

void wake_waits_for_routine(core::Core& core, std::string_view agent_id, int64_t routine_id, std::string_view label) {
  auto waits = query_waits(core, std::string(agent_id));
  if (!waits) return;
  bool any = false;
  for (const auto& wait : *waits) {
    if (wait.routine_id && *wait.routine_id != routine_id) continue;
    any = true;
    (void)wake_wait(core, wait, fmt::format("Routine ran: {}", label));
  }
  if (any) emit_wait_event(core);
}

}  // namespace pellakin::workflows
