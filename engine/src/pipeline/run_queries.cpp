#include "engine/src/pipeline/run_queries.hpp"

#include "base/sqlite/cached_query.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::pipeline {
namespace {

int64_t sum_or_zero(sqlite::Result<std::optional<int64_t>> v) { return v && *v ? **v : 0; }

std::vector<std::string> contents_of_role(core::Core& core, std::string_view agent_id,
                                          std::optional<int64_t> thread_id, int64_t since_id, std::string_view role,
                                          int64_t limit) {
  return core.with_db([&](sqlite::Database& db) {
    std::vector<std::string> out;
    auto st = db.query(
        "SELECT content FROM messages WHERE agent_id = ?1 AND thread_id IS ?2 AND role = ?3 AND id > ?4 "
        "ORDER BY id LIMIT ?5",
        agent_id, thread_id, role, since_id, limit);
    if (!st) return out;
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      if (auto text = st->opt_text(0)) out.push_back(std::move(*text));
    }
    return out;
  });
}

}  // namespace

std::string run_kind(const std::optional<std::string>& source, std::string_view prompt) {
  if (source == "warm_compact") return "warm_compact";
  if (source == "warm_ping") return "ping";
  if (source == "learn") return "learn";
  if (prompt == "/compact") return "compact";
  return "run";
}

int64_t trailing_tasks_of_source(sqlite::Database& db, std::string_view agent_id, std::optional<int64_t> thread_id,
                                 int64_t task_id, std::string_view source, int64_t most) {
  auto st = db.query(
      "SELECT source, prompt FROM tasks WHERE agent_id = ?1 AND thread_id IS ?2 AND id <= ?3 ORDER BY id DESC LIMIT ?4",
      agent_id, thread_id, task_id, most);
  if (!st) return 0;
  int64_t count = 0;
  for (;;) {
    auto row = st->step();
    if (!row) return 0;
    if (!*row) return count;
    if (st->text(1) == "/compact") continue;
    if (st->is_null(0)) return count;
    const std::string found = st->text(0);
    if (found == source) ++count;
    else if (found != "warm_ping" && found != "learn") return count;
  }
}

bool is_connector_agent(sqlite::Database& db, std::string_view agent_id) {
  auto found = sqlite::cached_value<int64_t>(
      db, "SELECT EXISTS(SELECT 1 FROM connector_agents WHERE local_id = ?1)", agent_id);
  return found && *found && **found != 0;
}

std::optional<ConnectorRemote> connector_remote_of_agent(sqlite::Database& db, std::string_view agent_id) {
  auto st = db.query("SELECT remote_id, kind = ?2 FROM connector_agents WHERE local_id = ?1 AND revision > 0",
                     agent_id, "coding");
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return ConnectorRemote{st->text(0), st->int64(1) != 0};
}

int64_t weighted_tokens_since(sqlite::Database& db, int64_t since_ms) {
  return sum_or_zero(db.query_value<int64_t>(
      "SELECT COALESCE(SUM(input_tokens + cache_write_5m_tokens + cache_write_1h_tokens + output_tokens + "
      "cache_read_tokens / 10), 0) FROM run_costs WHERE ts >= ?1",
      since_ms));
}

int64_t reserved_tokens_except(sqlite::Database& db, int64_t task_id) {
  return sum_or_zero(db.query_value<int64_t>(
      "SELECT COALESCE(SUM(tokens), 0) FROM budget_reservations WHERE task_id != ?1", task_id));
}

std::optional<ConversationSummary> load_conversation_summary(sqlite::Database& db, std::string_view agent_id) {
  auto st = db.query("SELECT summary, upto_message_id FROM conversation_summaries WHERE agent_id = ?1", agent_id);
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return ConversationSummary{st->text(0), st->int64(1)};
}

std::optional<CacheTouch> last_cache_touch(sqlite::Database& db, std::string_view agent_id) {
  auto st = db.query(
      "SELECT MIN(COALESCE(c.last_request_ms, c.ts), c.ts), c.kind, c.cache_ttl FROM run_costs c "
      "LEFT JOIN tasks t ON t.id = c.task_id "
      "WHERE c.agent_id = ?1 AND c.kind NOT IN (?2, ?3) AND t.thread_id IS NULL "
      "ORDER BY c.ts DESC, c.task_id DESC LIMIT 1",
      agent_id, "summary", "learn");
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return CacheTouch{st->int64(0), st->text(1), st->opt_text(2)};
}

std::string system_messages_since(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id,
                                  int64_t since_id) {
  std::string joined;
  bool first = true;
  for (const auto& text : contents_of_role(core, agent_id, thread_id, since_id, "system", -1)) {
    if (!first) joined += '\n';
    joined += text;
    first = false;
  }
  return joined;
}

std::vector<std::string> tool_messages_since(core::Core& core, std::string_view agent_id,
                                             std::optional<int64_t> thread_id, int64_t since_id) {
  return contents_of_role(core, agent_id, thread_id, since_id, "tool", 2000);
}

bool thread_interaction_is_plan(core::Core& core, std::optional<int64_t> thread_id) {
  if (!thread_id) return false;
  auto mode = core.with_db([&](sqlite::Database& db) {
    return db.query_value<std::string>("SELECT interaction FROM threads WHERE id = ?1", *thread_id);
  });
  return mode && *mode && **mode == "plan";
}

}  // namespace pellakin::pipeline
