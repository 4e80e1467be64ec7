#include "desktop/src/agents/agent_store.hpp"

#include <limits>
#include <map>
#include <unordered_map>

#include <sqlite3.h>

#include "base/sqlite/row_values.hpp"
#include "desktop/src/agents/span_words.hpp"
#include "desktop/src/time/project_key.hpp"
#include "desktop/src/time/timemath.hpp"

namespace pellakin::desktop::agents {
namespace {

// Spans last at most an hour, so one that began up to an hour before the range still reaches it.
constexpr int64_t kSpanReachMs = 3'600'000;
constexpr int64_t kMaxAgentGapMs = 300'000;

constexpr std::string_view kAgentSpanQuery =
    "SELECT s.file_id, a.source, a.folder_session, s.start_ms, s.tz_off_min, s.cwd, s.ev "
    "FROM agent_span s JOIN agent_session a ON a.id = s.session_ref "
    "WHERE s.start_ms >= ?1 AND s.start_ms < ?2 ORDER BY s.file_id, s.start_ms";

constexpr std::string_view kAgentUsageQuery =
    "SELECT u.ts_ms, u.source, coalesce(a.folder_session, ''), u.cwd, u.model, u.input, u.output, u.cache_w5m, "
    "u.cache_w1h, u.cache_read, u.speed, u.tier, u.geo "
    "FROM agent_usage u LEFT JOIN ingest_cursor c ON c.id = u.file_id "
    "LEFT JOIN agent_session a ON a.id = c.session_ref WHERE u.ts_ms >= ?1 AND u.ts_ms < ?2";

std::string agent_session_key(std::string_view source, std::string_view folder_session) {
  std::string key(source);
  key += ':';
  key += folder_session;
  return key;
}

time::TimeStoreError span_column_failure(const char* what) {
  return time::TimeStoreError::from_sqlite({SQLITE_MISMATCH, std::string("agent_span: ") + what});
}

}  // namespace

time::TimeResult<bool> agent_tables_present(time::TimeDb& db) {
  auto st = db.db.cached(
      "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('agent_span','agent_session')");
  if (!st) return time::sqlite_failure(st.error());
  auto row = (*st)->step();
  if (!row) return time::sqlite_failure(row.error());
  if (!*row) return false;
  auto count = sqlite::row::integer(**st, 0);
  if (!count) return time::sqlite_failure(count.error());
  return *count == 2;
}

time::TimeResult<std::vector<AgentFile>> load_agent_files(time::TimeDb& db, int64_t from_ms, int64_t to_ms,
                                                          const time::ProjectIndex& index, std::string_view home) {
  auto present = agent_tables_present(db);
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::vector<AgentFile>{};
  auto st = db.db.cached(kAgentSpanQuery);
  if (!st) return time::sqlite_failure(st.error());
  if (auto b = (*st)->bind_all(from_ms - kSpanReachMs, to_ms + kSpanReachMs); !b) return time::sqlite_failure(b.error());

  std::unordered_map<int64_t, AgentFile> files;
  std::vector<int64_t> order;
  std::map<std::optional<std::string>, std::string> keys_by_cwd;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return time::sqlite_failure(row.error());
    if (!*row) break;
    int64_t file_id = 0, start_ms = 0, tz_off = 0;
    std::string source, folder_session;
    std::optional<std::string> cwd;
    sqlite::row::Reader read{**st};
    read(file_id, sqlite::row::integer, 0);
    read(source, sqlite::row::text, 1);
    read(folder_session, sqlite::row::text, 2);
    read(start_ms, sqlite::row::integer, 3);
    read(tz_off, sqlite::row::integer, 4);
    read(cwd, sqlite::row::opt_text, 5);
    if (read.error) return time::sqlite_failure(*read.error);
    if (sqlite3_column_type((*st)->raw(), 6) != SQLITE_BLOB) return std::unexpected(span_column_failure("ev is not a blob"));
    if (tz_off < std::numeric_limits<int32_t>::min() || tz_off > std::numeric_limits<int32_t>::max())
      return std::unexpected(span_column_failure("tz_off_min out of range"));

    auto [it, fresh] = files.try_emplace(file_id);
    if (fresh) {
      it->second.session_key = agent_session_key(source, folder_session);
      order.push_back(file_id);
    }
    auto key = keys_by_cwd.find(cwd);
    if (key == keys_by_cwd.end()) key = keys_by_cwd.emplace(cwd, time::project_key_for_folder(index, cwd, home)).first;
    for (uint32_t word : decode_span_events((*st)->blob(6))) {
      const int64_t ts = start_ms + span_word_offset_ms(word);
      it->second.events.push_back({key->second, ts, time::local_day_from_ms(ts, static_cast<int32_t>(tz_off))});
    }
  }
  std::vector<AgentFile> out;
  out.reserve(order.size());
  for (int64_t id : order) out.push_back(std::move(files.at(id)));
  return out;
}

std::vector<AgentInterval> agent_intervals(const std::vector<AgentFile>& files) {
  std::vector<AgentInterval> out;
  for (const auto& file : files) {
    for (std::size_t i = 1; i < file.events.size(); ++i) {
      const auto& a = file.events[i - 1];
      const auto& b = file.events[i];
      const int64_t gap = b.ts_ms - a.ts_ms;
      if (gap < 1 || gap > kMaxAgentGapMs) continue;
      out.push_back({a.project_key, file.session_key, a.ts_ms, b.ts_ms, a.local_day});
    }
  }
  return out;
}

time::TimeResult<std::vector<UsageRow>> load_agent_usage(time::TimeDb& db, int64_t from_ms, int64_t to_ms) {
  auto present = time::has_agent_usage_table(db);
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::vector<UsageRow>{};
  auto st = db.db.cached(kAgentUsageQuery);
  if (!st) return time::sqlite_failure(st.error());
  if (auto b = (*st)->bind_all(from_ms, to_ms); !b) return time::sqlite_failure(b.error());
  std::vector<UsageRow> out;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return time::sqlite_failure(row.error());
    if (!*row) break;
    UsageRow u;
    std::string folder_session;
    sqlite::row::Reader read{**st};
    read(u.ts_ms, sqlite::row::integer, 0);
    read(u.source, sqlite::row::text, 1);
    read(folder_session, sqlite::row::text, 2);
    read(u.cwd, sqlite::row::opt_text, 3);
    read(u.model, sqlite::row::opt_text, 4);
    read(u.input, sqlite::row::integer, 5);
    read(u.output, sqlite::row::integer, 6);
    read(u.cache_w5m, sqlite::row::integer, 7);
    read(u.cache_w1h, sqlite::row::integer, 8);
    read(u.cache_read, sqlite::row::integer, 9);
    read(u.speed, sqlite::row::opt_text, 10);
    read(u.tier, sqlite::row::opt_text, 11);
    read(u.geo, sqlite::row::opt_text, 12);
    if (read.error) return time::sqlite_failure(*read.error);
    u.session_key = agent_session_key(u.source, folder_session);
    out.push_back(std::move(u));
  }
  return out;
}

std::string agent_source_name(std::string_view key) {
  const std::string_view source = key.substr(0, key.find(':'));
  if (source == "claude" || source == "codex") return std::string(source);
  return "other";
}

}  // namespace pellakin::desktop::agents
