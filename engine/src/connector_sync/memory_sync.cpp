#include "engine/src/connector_sync/memory_sync.hpp"

#include <nlohmann/json.hpp>

#include "base/core/random.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::connector {
namespace {

constexpr int64_t memory_items_per_agent = 200;

struct MemoryAgentRow {
  std::string remote_id;
  std::string local_id;
  int64_t cursor = 0;
};

// An integer that fits a signed 64-bit value.
std::optional<int64_t> memory_int64(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return json::as_int64(*it);
}

const std::string* memory_text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool known_inclusion(const std::string* v) { return v && (*v == "essential" || *v == "searchable"); }
bool known_origin(const std::string* v) { return v && (*v == "manual" || *v == "automatic" || *v == "outside"); }

// The per-item statements run thousands of times in one answer: prepared once per connection.
template <class... A>
sqlite::Result<sqlite::CachedStatement> memory_statement(sqlite::Database& db, std::string_view sql, const A&... args) {
  auto st = db.cached(sql);
  if (!st) return std::unexpected(st.error());
  if (auto bound = (*st)->bind_all(args...); !bound) return std::unexpected(bound.error());
  return st;
}

template <class... A>
sqlite::Result<void> memory_run(sqlite::Database& db, std::string_view sql, const A&... args) {
  auto st = memory_statement(db, sql, args...);
  if (!st) return std::unexpected(st.error());
  if (auto done = (*st)->run(); !done) return std::unexpected(done.error());
  return {};
}

struct LocalCopy {
  int64_t id = 0;
  int64_t updated_at = 0;
  int64_t synced_at = 0;
  bool pending() const { return updated_at != synced_at; }
};

sqlite::Result<std::optional<LocalCopy>> local_copy(sqlite::Database& db, const std::string& remote_id,
                                                    const std::string& local_agent) {
  auto st = memory_statement(db, "SELECT id, updated_at, synced_at FROM memories WHERE remote_id = ?1 AND agent_id = ?2",
                             remote_id, local_agent);
  if (!st) return std::unexpected(st.error());
  auto has = (*st)->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::optional<LocalCopy>();
  return LocalCopy{(*st)->int64(0), (*st)->int64(1), (*st)->int64(2)};
}

template <class Row>
sqlite::Result<std::vector<Row>> read_rows(sqlite::Statement st, Row (*map)(const sqlite::Statement&)) {
  std::vector<Row> rows;
  while (true) {
    auto has = st.step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return rows;
    rows.push_back(map(st));
  }
}

MemoryAgentRow map_memory_agent(const sqlite::Statement& st) { return {st.text(0), st.text(1), st.int64(2)}; }

struct ChangedMemory {
  int64_t id = 0;
  std::optional<std::string> remote_id;
  std::string text, inclusion, origin;
  int64_t updated_at = 0;
};
ChangedMemory map_changed_memory(const sqlite::Statement& st) {
  return {st.int64(0), st.opt_text(1), st.text(2), st.text(3), st.text(4), st.int64(5)};
}

std::pair<std::string, int64_t> map_tombstone(const sqlite::Statement& st) { return {st.text(0), st.int64(1)}; }

sqlite::Result<Json> agent_changes(sqlite::Database& db, const MemoryAgentRow& agent, MemoryPush& push) {
  Json changes = Json::array();
  auto tomb_query = db.query(
      "SELECT remote_id, deleted_at FROM memory_tombstones WHERE agent_id = ?1 ORDER BY deleted_at LIMIT ?2",
      agent.local_id, memory_items_per_agent);
  if (!tomb_query) return std::unexpected(tomb_query.error());
  auto tombs = read_rows(std::move(*tomb_query), map_tombstone);
  if (!tombs) return std::unexpected(tombs.error());
  for (auto& [remote_id, deleted_at] : *tombs) {
    changes.push_back({{"id", remote_id}, {"updated_at_ms", deleted_at}, {"deleted", true}});
    push.sent_deletions.push_back(std::move(remote_id));
  }
  auto changed_query = db.query(
      "SELECT id, remote_id, text, inclusion, origin, updated_at FROM memories "
      "WHERE agent_id = ?1 AND updated_at <> synced_at ORDER BY updated_at, id LIMIT ?2",
      agent.local_id, memory_items_per_agent - static_cast<int64_t>(tombs->size()));
  if (!changed_query) return std::unexpected(changed_query.error());
  auto changed = read_rows(std::move(*changed_query), map_changed_memory);
  if (!changed) return std::unexpected(changed.error());
  for (auto& m : *changed) {
    if (!m.remote_id) {
      std::string fresh = uuid_v4();
      if (auto stored = db.execute("UPDATE memories SET remote_id = ?2 WHERE id = ?1", m.id, fresh); !stored)
        return std::unexpected(stored.error());
      m.remote_id = std::move(fresh);
    }
    changes.push_back({{"id", *m.remote_id},
                       {"text", m.text},
                       {"inclusion", m.inclusion},
                       {"origin", m.origin},
                       {"updated_at_ms", m.updated_at},
                       {"deleted", false}});
    push.sent_memories.emplace_back(m.id, m.updated_at);
  }
  return changes;
}

sqlite::Result<void> apply_memory_item(sqlite::Database& db, const std::string& local_agent, const Json& item) {
  const std::string* id = memory_text(item, "id");
  auto at = memory_int64(item, "updated_at_ms");
  if (!id || !at) return {};
  const int64_t t = *at;
  auto found = local_copy(db, *id, local_agent);
  if (!found) return std::unexpected(found.error());
  const std::optional<LocalCopy>& copy = *found;
  // The local side wins a tie: its change is sent again in a later exchange.
  const bool local_wins = copy && copy->pending() && copy->updated_at >= t;

  auto deleted = item.find("deleted");
  if (deleted != item.end() && deleted->is_boolean() && deleted->get<bool>()) {
    if (!copy || local_wins) return {};
    return memory_run(db, "DELETE FROM memories WHERE id = ?1", copy->id);
  }
  const std::string* raw_text = memory_text(item, "text");
  const std::string* inclusion = memory_text(item, "inclusion");
  const std::string* origin = memory_text(item, "origin");
  if (!raw_text || !known_inclusion(inclusion) || !known_origin(origin)) return {};
  std::string_view trimmed = text::trim(*raw_text);
  if (trimmed.empty()) return {};
  if (copy) {
    if (local_wins) return {};
    return memory_run(db,
                      "UPDATE memories SET text = ?2, inclusion = ?3, origin = ?4, updated_at = ?5, synced_at = ?5 "
                      "WHERE id = ?1",
                      copy->id, trimmed, *inclusion, *origin, t);
  }
  {
    auto tomb = memory_statement(
        db, "SELECT EXISTS(SELECT 1 FROM memory_tombstones WHERE remote_id = ?1 AND deleted_at >= ?2)", *id, t);
    if (!tomb) return std::unexpected(tomb.error());
    auto has = (*tomb)->step();
    if (!has) return std::unexpected(has.error());
    // A deletion here at T or later wins.
    if (*has && (*tomb)->int64(0)) return {};
  }
  return memory_run(db,
                    "INSERT OR IGNORE INTO memories (agent_id, text, inclusion, origin, created_at, updated_at, "
                    "synced_at, remote_id) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?5, ?6)",
                    local_agent, trimmed, *inclusion, *origin, t, *id);
}

// Whether the element said more; an element for an agent that takes no part changes nothing.
sqlite::Result<bool> apply_memory_agent(sqlite::Database& db, const Json& element) {
  if (!element.is_object()) return false;
  const std::string* remote_id = memory_text(element, "id");
  if (!remote_id) return false;
  auto local = db.query_value<std::string>("SELECT local_id FROM connector_agents WHERE remote_id = ?1 AND revision > 0",
                                           *remote_id);
  if (!local) return std::unexpected(local.error());
  if (!*local) return false;
  if (auto items = element.find("items"); items != element.end() && items->is_array()) {
    for (const auto& item : *items) {
      if (!item.is_object()) continue;
      if (auto applied = apply_memory_item(db, **local, item); !applied) return std::unexpected(applied.error());
    }
  }
  if (auto cursor = memory_int64(element, "cursor"); cursor && *cursor >= 0) {
    if (auto moved = db.execute("UPDATE connector_agents SET memory_cursor = ?2 WHERE remote_id = ?1", *remote_id, *cursor);
        !moved)
      return std::unexpected(moved.error());
  }
  auto more = element.find("more");
  return more != element.end() && more->is_boolean() && more->get<bool>();
}

}  // namespace

sqlite::Result<MemoryRequest> build_memory_push(sqlite::Database& db) {
  auto agent_query = db.query(
      "SELECT remote_id, local_id, memory_cursor FROM connector_agents WHERE revision > 0 ORDER BY remote_id");
  if (!agent_query) return std::unexpected(agent_query.error());
  auto agents = read_rows(std::move(*agent_query), map_memory_agent);
  if (!agents) return std::unexpected(agents.error());
  MemoryRequest request{Json::object({{"agents", Json::array()}}), {}};
  for (const auto& agent : *agents) {
    auto changes = agent_changes(db, agent, request.push);
    if (!changes) return std::unexpected(changes.error());
    request.body["agents"].push_back({{"id", agent.remote_id}, {"cursor", agent.cursor}, {"changes", std::move(*changes)}});
    request.push.agents.push_back(agent.remote_id);
  }
  return request;
}

sqlite::Result<bool> sync_memories(sqlite::Database& db, const MemoryPush& push, const Json& answer) {
  auto tx = sqlite::Transaction::immediate(db);
  if (!tx) return std::unexpected(tx.error());
  for (const auto& [id, updated_at] : push.sent_memories) {
    if (auto done = memory_run(db, "UPDATE memories SET synced_at = ?2 WHERE id = ?1 AND updated_at = ?2", id, updated_at);
        !done)
      return std::unexpected(done.error());
  }
  for (const auto& remote_id : push.sent_deletions) {
    if (auto done = memory_run(db, "DELETE FROM memory_tombstones WHERE remote_id = ?1", remote_id); !done)
      return std::unexpected(done.error());
  }
  bool more = false;
  if (answer.is_object()) {
    if (auto list = answer.find("agents"); list != answer.end() && list->is_array()) {
      for (const auto& element : *list) {
        auto said_more = apply_memory_agent(db, element);
        if (!said_more) return std::unexpected(said_more.error());
        more = more || *said_more;
      }
    }
  }
  if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  return more;
}

}  // namespace pellakin::connector
