#include "engine/src/connector_sync/memory_skill_exchange.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/connector_sync/memory_sync.hpp"
#include "engine/src/connector_sync/runtime_call.hpp"
#include "engine/src/connector_sync/skill_sync.hpp"
#include "engine/src/connector_sync/transport.hpp"
#include "engine/src/db/settings.hpp"

namespace pellakin::connector {
namespace {

using SkillPairs = std::vector<std::pair<std::string, int64_t>>;

sqlite::Result<SkillPairs> skill_cursors(sqlite::Database& db) {
  auto st = db.query("SELECT remote_id, skill_cursor FROM connector_agents WHERE revision >= 1 ORDER BY remote_id");
  if (!st) return std::unexpected(st.error());
  SkillPairs out;
  while (true) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return out;
    out.emplace_back(st->text(0), st->int64(1));
  }
}

std::optional<int64_t> answered_memory_seq(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find("memory_seq");
  if (it == data.end()) return std::nullopt;
  auto seq = json::as_int64(*it);
  if (!seq || *seq < 0) return std::nullopt;
  return seq;
}

}  // namespace

rt::Task<void> exchange_memories(ConnectorState& state, int64_t memory_seq) {
  auto built = state.core->with_db([](sqlite::Database& db) { return build_memory_push(db); });
  if (!built) {
    state.memory_kept.reset();
    connector_warn(state, "memory sync", db::sql_error_text(built.error()));
    co_return;
  }
  if (built->push.agents.empty()) co_return;
  if (state.memory_kept && state.memory_kept->seq == memory_seq && state.memory_kept->agents == built->push.agents &&
      !built->push.sends_changes())
    co_return;
  auto posting = post_runtime(state, "runtime/memory", std::move(built->body));
  auto answer = co_await std::move(posting);
  if (!answer) {
    state.memory_kept.reset();
    connector_warn(state, "memory sync", answer.error().text());
    co_return;
  }
  auto applied = state.core->with_db([&](sqlite::Database& db) { return sync_memories(db, built->push, *answer); });
  if (!applied) {
    state.memory_kept.reset();
    connector_warn(state, "memory sync", db::sql_error_text(applied.error()));
    co_return;
  }
  auto seq = answered_memory_seq(*answer);
  if (*applied || !seq) {
    state.memory_kept.reset();
    co_return;
  }
  state.memory_kept = MemoryKept{*seq, std::move(built->push.agents)};
}

rt::Task<void> exchange_skills(ConnectorState& state, int64_t skill_seq) {
  auto pairs = state.core->with_db([](sqlite::Database& db) { return skill_cursors(db); });
  if (!pairs) {
    connector_warn(state, "skill sync", db::sql_error_text(pairs.error()));
    co_return;
  }
  if (pairs->empty()) co_return;
  SkillKept now{skill_seq, std::move(*pairs)};
  if (state.skill_kept && *state.skill_kept == now) co_return;
  state.skill_kept.reset();
  Json agents = Json::array();
  for (const auto& [id, cursor] : now.agents) agents.push_back({{"id", id}, {"cursor", cursor}});
  auto posting = post_runtime(state, "runtime/skills", Json{{"agents", std::move(agents)}});
  auto answer = co_await std::move(posting);
  if (!answer) {
    connector_warn(state, "skill sync", answer.error().text());
    co_return;
  }
  auto applied = sync_skills(*state.core, *answer);
  if (!applied) {
    connector_warn(state, "skill sync", applied.error());
    co_return;
  }
  if (!*applied) state.skill_kept = std::move(now);
}

}  // namespace pellakin::connector
