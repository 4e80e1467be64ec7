#include "engine/src/ipc/waits.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"

namespace pellakin::ipc {
namespace {

Wait map_wait_row(const sqlite::Statement& st) {
  return Wait{st.text(0), st.text(1), st.text(2), st.text(3), st.opt_int64(4), st.int64(5), st.opt_int64(6)};
}

sqlite::Result<std::vector<Wait>> collect_waits(sqlite::Statement& st) {
  std::vector<Wait> out;
  while (true) {
    auto has = st.step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return out;
    out.push_back(map_wait_row(st));
  }
}

}  // namespace

Json wait_json(const Wait& w) {
  Json o = Json::object();
  o["id"] = w.id;
  o["agentId"] = w.agent_id;
  o["note"] = w.note;
  o["requestText"] = w.request_text;
  o["routineId"] = json::fields::value_or_null(w.routine_id);
  o["createdAt"] = w.created_at;
  o["wokenAt"] = json::fields::value_or_null(w.woken_at);
  return o;
}

Json waits_json(const std::vector<Wait>& waits) {
  Json out = Json::array();
  for (const auto& w : waits) out.push_back(wait_json(w));
  return out;
}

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
  core::emit_event_json(core, core::events::wait, waits_json(*all));
}

std::optional<std::string> running_task_prompt(sqlite::Database& db, std::string_view agent_id) {
  auto prompt = db.query_value<std::string>(
      "SELECT prompt FROM tasks WHERE agent_id = ?1 AND status = 'running' ORDER BY id DESC LIMIT 1", agent_id);
  if (!prompt) return std::nullopt;
  return *prompt;
}

sqlite::Result<int64_t> count_text_param(sqlite::Statement& st, std::string_view text) {
  if (sqlite3_bind_parameter_count(st.raw()) != 1)
    return std::unexpected(sqlite::Error{SQLITE_RANGE, "the statement must take exactly one parameter"});
  if (auto b = st.bind(1, text); !b) return std::unexpected(b.error());
  auto has = st.step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::unexpected(sqlite::Error{SQLITE_DONE, "Query returned no rows"});
  return st.int64(0);
}

}  // namespace pellakin::ipc
