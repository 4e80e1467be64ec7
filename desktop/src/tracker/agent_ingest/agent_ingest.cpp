#include "desktop/src/tracker/agent_ingest/agent_ingest.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "desktop/src/agents/session_parser.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/time/redactor.hpp"
#include "desktop/src/tracker/agent_ingest/agent_spans.hpp"
#include "desktop/src/tracker/sync_helpers.hpp"

namespace pellakin::desktop::tracker {
namespace {

using time::TimeResult;

constexpr std::string_view kSpanColumns = "SELECT start_ms, end_ms, tz_off_min, local_day, cwd, git_branch, ev FROM agent_span";

template <class... A>
TimeResult<void> ingest_exec(time::TimeDb& db, std::string_view sql, const A&... args) {
  auto st = db.db.cached(sql);
  if (!st) return time::sqlite_failure(st.error());
  if (auto b = (*st)->bind_all(args...); !b) return time::sqlite_failure(b.error());
  if (auto r = (*st)->run(); !r) return time::sqlite_failure(r.error());
  return {};
}

template <class... A>
TimeResult<std::vector<AgentSpan>> ingest_spans(time::TimeDb& db, std::string_view sql, const A&... args) {
  auto st = db.db.cached(sql);
  if (!st) return time::sqlite_failure(st.error());
  if (auto b = (*st)->bind_all(args...); !b) return time::sqlite_failure(b.error());
  std::vector<AgentSpan> out;
  while (true) {
    auto row = (*st)->step();
    if (!row) return time::sqlite_failure(row.error());
    if (!*row) break;
    auto span = read_span_row(**st);
    if (!span) return time::sqlite_failure(span.error());
    out.push_back(std::move(*span));
  }
  return out;
}

TimeResult<bool> usage_table_present(time::TimeDb& db) {
  auto r = time::has_agent_usage_table(db);
  if (!r) return std::unexpected(r.error());
  return *r;
}

struct SessionKeyRow {
  std::string source, folder_session, agent_id;
};

TimeResult<std::optional<SessionKeyRow>> session_key_of(time::TimeDb& db, int64_t session_id) {
  auto st = db.db.cached("SELECT source, folder_session, agent_id FROM agent_session WHERE id = ?1");
  if (!st) return time::sqlite_failure(st.error());
  if (auto b = (*st)->bind_all(session_id); !b) return time::sqlite_failure(b.error());
  auto row = (*st)->step();
  if (!row) return time::sqlite_failure(row.error());
  if (!*row) return std::optional<SessionKeyRow>();
  return std::optional<SessionKeyRow>(SessionKeyRow{(*st)->text(0), (*st)->text(1), (*st)->text(2)});
}

TimeResult<void> purge_file_rows(time::TimeDb& db, int64_t cursor_id) {
  if (auto r = ingest_exec(db, "DELETE FROM agent_span WHERE file_id = ?1", cursor_id); !r) return r;
  if (auto r = ingest_exec(db, "DELETE FROM agent_prompt WHERE file_id = ?1", cursor_id); !r) return r;
  auto usage = usage_table_present(db);
  if (!usage) return std::unexpected(usage.error());
  if (*usage) return ingest_exec(db, "DELETE FROM agent_usage WHERE file_id = ?1", cursor_id);
  return {};
}

TimeResult<void> retire_cursor(time::TimeDb& db, int64_t cursor_id, int64_t now, bool purge) {
  if (purge)
    if (auto r = purge_file_rows(db, cursor_id); !r) return r;
  return ingest_exec(db, "UPDATE ingest_cursor SET inode = -id, gone_ms = coalesce(gone_ms, ?1) WHERE id = ?2", now,
                     cursor_id);
}

// The latest non-prompt event before `t` in the file's two newest spans that start before it.
TimeResult<std::optional<int64_t>> prev_event_before(time::TimeDb& db, int64_t cursor_id, int64_t t) {
  const std::string sql = std::string(kSpanColumns) + " WHERE file_id = ?1 AND start_ms < ?2 ORDER BY start_ms DESC LIMIT 2";
  auto spans = ingest_spans(db, sql, cursor_id, t);
  if (!spans) return std::unexpected(spans.error());
  for (const auto& span : *spans) {
    auto events = span_events(span);
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->kind != 1 && it->at_ms < t) return std::optional<int64_t>(it->at_ms);
  }
  return std::optional<int64_t>();
}

enum class FileOutcome { applied, skipped, stale };

struct CursorRow {
  int64_t id = 0;
  std::optional<int64_t> session_ref;
  int64_t offset = 0;
};

TimeResult<std::optional<CursorRow>> cursor_lookup(time::TimeDb& db, int64_t dev, int64_t inode) {
  auto st = db.db.cached("SELECT id, session_ref, offset FROM ingest_cursor WHERE dev = ?1 AND inode = ?2");
  if (!st) return time::sqlite_failure(st.error());
  if (auto b = (*st)->bind_all(dev, inode); !b) return time::sqlite_failure(b.error());
  auto row = (*st)->step();
  if (!row) return time::sqlite_failure(row.error());
  if (!*row) return std::optional<CursorRow>();
  return std::optional<CursorRow>(CursorRow{(*st)->int64(0), (*st)->opt_int64(1), (*st)->int64(2)});
}

struct SiblingRow {
  int64_t id = 0;
  std::string root;
  bool gone = false;
};

TimeResult<std::vector<SiblingRow>> sibling_files(time::TimeDb& db, const SessionKeyRow& key) {
  auto st = db.db.cached(
      "SELECT c.id, c.root, c.gone_ms IS NOT NULL FROM ingest_cursor c JOIN agent_session s ON s.id = c.session_ref\n"
      "WHERE s.source = ?1 AND s.folder_session = ?2 AND s.agent_id = ?3 AND c.inode > 0");
  if (!st) return time::sqlite_failure(st.error());
  if (auto b = (*st)->bind_all(key.source, key.folder_session, key.agent_id); !b) return time::sqlite_failure(b.error());
  std::vector<SiblingRow> out;
  while (true) {
    auto row = (*st)->step();
    if (!row) return time::sqlite_failure(row.error());
    if (!*row) break;
    out.push_back({(*st)->int64(0), (*st)->text(1), (*st)->int64(2) != 0});
  }
  return out;
}

TimeResult<FileOutcome> apply_ingested_file(time::TimeDb& db, const agents::IngestedFile& f, int64_t now,
                                            const time::ZoneSetting& zone) {
  auto found = cursor_lookup(db, f.dev, f.inode);
  if (!found) return std::unexpected(found.error());
  std::optional<CursorRow> cursor = *found;
  if (cursor && !f.reset && cursor->offset != f.from_offset) return FileOutcome::stale;

  std::string folder_session;
  if (f.folder_session) {
    folder_session = *f.folder_session;
  } else {
    std::optional<SessionKeyRow> stored;
    if (cursor && cursor->session_ref) {
      auto k = session_key_of(db, *cursor->session_ref);
      if (!k) return std::unexpected(k.error());
      stored = *k;
    }
    folder_session = stored ? stored->folder_session : agents::file_stem_text(f.path);
  }
  const SessionKeyRow key{agents::source_text(f.source), folder_session, f.agent_id};

  // A read from the start that names another session: the old rows stay with the old session.
  if (cursor && cursor->session_ref && f.from_offset == 0 && f.folder_session) {
    auto stored = session_key_of(db, *cursor->session_ref);
    if (!stored) return std::unexpected(stored.error());
    if (*stored && ((*stored)->source != key.source || (*stored)->folder_session != key.folder_session ||
                    (*stored)->agent_id != key.agent_id)) {
      if (auto r = retire_cursor(db, cursor->id, now, false); !r) return std::unexpected(r.error());
      cursor.reset();
    }
  }

  auto siblings = sibling_files(db, key);
  if (!siblings) return std::unexpected(siblings.error());
  if (!cursor) {
    if (f.from_import) {
      for (const auto& s : *siblings)
        if (s.root == "live") return FileOutcome::skipped;
    } else {
      for (const auto& s : *siblings)
        if (s.root == "import" || !s.gone)
          if (auto r = retire_cursor(db, s.id, now, true); !r) return std::unexpected(r.error());
    }
  }

  int64_t first = now, last = now;
  if (!f.events.empty()) {
    auto [lo, hi] = std::minmax_element(f.events.begin(), f.events.end(),
                                        [](const auto& a, const auto& b) { return a.at_ms < b.at_ms; });
    first = lo->at_ms;
    last = hi->at_ms;
  }
  auto st = db.db.cached(
      "INSERT INTO agent_session(source, folder_session, agent_id, session_id, is_sidechain, entrypoint, version, first_ms, last_ms)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)\n"
      "ON CONFLICT(source, folder_session, agent_id) DO UPDATE SET\n"
      "session_id = coalesce(excluded.session_id, session_id),\n"
      "is_sidechain = max(is_sidechain, excluded.is_sidechain),\n"
      "entrypoint = coalesce(excluded.entrypoint, entrypoint),\n"
      "version = coalesce(excluded.version, version)\n"
      "RETURNING id");
  if (!st) return time::sqlite_failure(st.error());
  if (auto b = (*st)->bind_all(key.source, key.folder_session, key.agent_id, f.session_id,
                               static_cast<int64_t>(f.is_sidechain ? 1 : 0), f.entrypoint, f.version, first, last);
      !b)
    return time::sqlite_failure(b.error());
  auto row = (*st)->step();
  if (!row) return time::sqlite_failure(row.error());
  if (!*row) return std::unexpected(time::TimeStoreError::message("session upsert returned no row"));
  const int64_t session_id = (*st)->int64(0);
  if (auto done = (*st)->step(); !done) return time::sqlite_failure(done.error());

  int64_t cursor_id = 0;
  std::optional<sqlite::Blob> head;
  if (f.head_hash) head = sqlite::Blob{*f.head_hash};
  if (!cursor) {
    if (auto r = ingest_exec(db,
                             "INSERT INTO ingest_cursor(dev, inode, path, source, root, session_ref, size, offset, head_hash, updated_ms)\n"
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9)",
                             f.dev, f.inode, f.path, key.source, std::string(f.from_import ? "import" : "live"),
                             session_id, f.size, head, now);
        !r)
      return std::unexpected(r.error());
    cursor_id = db.db.last_insert_rowid();
  } else {
    cursor_id = cursor->id;
    if (f.reset)
      if (auto r = purge_file_rows(db, cursor_id); !r) return std::unexpected(r.error());
  }
  if (!f.events.empty())
    if (auto r = write_file_events(db, session_id, cursor_id, zone, f.events); !r) return std::unexpected(r.error());
  if (!f.usage.empty()) {
    auto usage = usage_table_present(db);
    if (!usage) return std::unexpected(usage.error());
    if (*usage)
      if (auto r = upsert_usage_rows(db, cursor_id, f.source, f.usage, zone); !r) return std::unexpected(r.error());
  }
  if (auto r = ingest_exec(db,
                           "UPDATE agent_session SET\n"
                           "first_ms = coalesce((SELECT min(start_ms) FROM agent_span WHERE session_ref = ?1), first_ms),\n"
                           "last_ms = coalesce((SELECT max(end_ms) FROM agent_span WHERE session_ref = ?1), last_ms),\n"
                           "human_prompts = (SELECT count(*) FROM agent_prompt WHERE session_ref = ?1)\n"
                           "WHERE id = ?1",
                           session_id);
      !r)
    return std::unexpected(r.error());
  if (auto r = ingest_exec(db,
                           "UPDATE ingest_cursor SET path = ?1, size = ?2, offset = ?3, head_hash = coalesce(?4, head_hash), updated_ms = ?5,\n"
                           "gone_ms = NULL, session_ref = ?6 WHERE id = ?7",
                           f.path, f.size, f.new_offset, head, now, session_id, cursor_id);
      !r)
    return std::unexpected(r.error());
  return FileOutcome::applied;
}

bool mark_gone_files(time::TimeStore& store, const std::vector<agents::FileKey>& gone) {
  if (auto ready = writer_ready(store); !ready) {
    log::warn(kIngestLog, "agent ingest mark-gone failed: {}", ready.error().display());
    return false;
  }
  if (gone.empty()) return true;
  const int64_t now = store.clock->now_ms();
  auto r = in_write_transaction(store.connection, time::TxnKind::exempt_tx, [&]() -> TimeResult<void> {
    for (const auto& key : gone)
      if (auto m = ingest_exec(store.connection,
                               "UPDATE ingest_cursor SET gone_ms = ?1 WHERE dev = ?2 AND inode = ?3 AND gone_ms IS NULL",
                               now, key.dev, key.inode);
          !m)
        return m;
    return {};
  });
  if (!r) {
    log::warn(kIngestLog, "agent ingest mark-gone failed: {}", r.error().display());
    return false;
  }
  return true;
}

}  // namespace

TimeResult<void> write_file_events(time::TimeDb& db, int64_t session_id, int64_t cursor_id,
                                   const time::ZoneSetting& zone, const std::vector<agents::AgentEvent>& events) {
  const auto fresh = cap_event_texts(events);
  int64_t m = std::numeric_limits<int64_t>::max();
  for (const auto& e : fresh) m = std::min(m, e.at_ms);
  auto last = ingest_spans(db, std::string(kSpanColumns) + " WHERE file_id = ?1 ORDER BY start_ms DESC LIMIT 1", cursor_id);
  if (!last) return std::unexpected(last.error());
  std::vector<agents::AgentEvent> build_from;
  bool full_rebuild = false;
  if (!last->empty()) {
    const auto& stored_last = last->front();
    if (m < stored_last.start_ms) {
      full_rebuild = true;
      auto all = ingest_spans(db, std::string(kSpanColumns) + " WHERE file_id = ?1 ORDER BY start_ms", cursor_id);
      if (!all) return std::unexpected(all.error());
      build_from = cap_event_texts(all_span_events(*all));
      if (auto r = ingest_exec(db, "DELETE FROM agent_span WHERE file_id = ?1 AND start_ms >= ?2", cursor_id,
                               std::numeric_limits<int64_t>::min());
          !r)
        return r;
    } else {
      build_from = cap_event_texts(span_events(stored_last));
      if (auto r = ingest_exec(db, "DELETE FROM agent_span WHERE file_id = ?1 AND start_ms >= ?2", cursor_id,
                               stored_last.start_ms);
          !r)
        return r;
    }
  }
  build_from.insert(build_from.end(), fresh.begin(), fresh.end());
  for (const auto& span : build_spans(build_from, zone)) {
    if (auto r = ingest_exec(db,
                             "INSERT INTO agent_span(session_ref, file_id, start_ms, end_ms, tz_off_min, local_day, cwd, git_branch, n_events, ev)\n"
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                             session_id, cursor_id, span.start_ms, span.end_ms, static_cast<int64_t>(span.tz_off_min),
                             static_cast<int64_t>(span.local_day), span.cwd, span.git_branch,
                             static_cast<int64_t>(span.ev.size()), sqlite::Blob{ev_blob(span.ev)});
        !r)
      return r;
  }

  std::set<int64_t> prompts;
  for (const auto& e : fresh)
    if (e.kind == 1) prompts.insert(e.at_ms);
  std::stable_sort(build_from.begin(), build_from.end(), [](const auto& a, const auto& b) { return a.at_ms < b.at_ms; });
  std::optional<int64_t> prev;
  bool may_look_up = true;
  for (const auto& e : build_from) {
    if (e.kind != 1) {
      prev = e.at_ms;
      may_look_up = false;
      continue;
    }
    if (!full_rebuild && !prompts.contains(e.at_ms)) continue;
    if (!prev && may_look_up) {
      auto found = prev_event_before(db, cursor_id, e.at_ms);
      if (!found) return std::unexpected(found.error());
      prev = *found;
      may_look_up = false;
    }
    const int32_t off = time::zone_offset_minutes(zone, e.at_ms);
    if (auto r = ingest_exec(db,
                             "INSERT OR IGNORE INTO agent_prompt(session_ref, file_id, at_ms, tz_off_min, local_day, prev_event_ms)\n"
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                             session_id, cursor_id, e.at_ms, static_cast<int64_t>(off),
                             static_cast<int64_t>(time::local_day_from_ms(e.at_ms, off)), prev);
        !r)
      return r;
  }
  return {};
}

TimeResult<void> upsert_usage_rows(time::TimeDb& db, int64_t cursor_id, agents::SessionSource source,
                                   const std::vector<agents::AgentUsageRecord>& records, const time::ZoneSetting& zone) {
  for (const auto& r : records) {
    std::optional<std::string> cwd;
    if (r.cwd) cwd = time::redact_text(*r.cwd, 256);
    const int32_t off = time::zone_offset_minutes(zone, r.ts_ms);
    if (auto done = ingest_exec(
            db,
            "INSERT INTO agent_usage(file_id, source, msg_key, ts_ms, local_day, cwd, model, input, output, cache_w5m, cache_w1h, cache_read, speed, tier, geo)\n"
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)\n"
            "ON CONFLICT(source, msg_key) DO UPDATE SET\n"
            "model = coalesce(model, excluded.model),\n"
            "cwd = coalesce(cwd, excluded.cwd),\n"
            "input = max(input, excluded.input), output = max(output, excluded.output),\n"
            "cache_w5m = max(cache_w5m, excluded.cache_w5m), cache_w1h = max(cache_w1h, excluded.cache_w1h),\n"
            "cache_read = max(cache_read, excluded.cache_read),\n"
            "speed = coalesce(speed, excluded.speed), tier = coalesce(tier, excluded.tier), geo = coalesce(geo, excluded.geo)",
            cursor_id, std::string(agents::source_text(source)), r.msg_key, r.ts_ms,
            static_cast<int64_t>(time::local_day_from_ms(r.ts_ms, off)), cwd, r.model, r.input, r.output, r.cache_w5m,
            r.cache_w1h, r.cache_read, r.speed, r.tier, r.geo);
        !done)
      return done;
  }
  return {};
}

bool agent_ingest_step(time::TimeStore& store, const agents::IngestBatch& batch) {
  bool result = true;
  for (const auto& file : batch.files) {
    if (auto ready = writer_ready(store); !ready) {
      log::warn(kIngestLog, "agent ingest apply failed: {}", ready.error().display());
      result = false;
      break;
    }
    const int64_t now = store.clock->now_ms();
    const auto zone = clock_zone_snapshot(*store.clock);
    FileOutcome outcome = FileOutcome::applied;
    auto applied = in_write_transaction(store.connection, time::TxnKind::exempt_tx, [&]() -> TimeResult<void> {
      auto r = apply_ingested_file(store.connection, file, now, zone);
      if (!r) return std::unexpected(r.error());
      outcome = *r;
      return {};
    });
    if (!applied) {
      log::warn(kIngestLog, "agent ingest apply failed: {}", applied.error().display());
      result = false;
      break;
    }
    if (outcome == FileOutcome::stale) {
      result = false;
      break;
    }
  }
  if (!mark_gone_files(store, batch.gone)) result = false;
  return result;
}

TimeResult<std::vector<agents::KnownFile>> load_cursor_snapshot(time::TimeDb& db) {
  std::vector<agents::KnownFile> out;
  auto tables = db.db.query_value<int64_t>(
      "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('agent_span','agent_session')");
  if (!tables || !*tables || **tables != 2) return out;
  auto usage = usage_table_present(db);
  if (!usage) return std::unexpected(usage.error());
  const std::string model_column =
      *usage ? "(SELECT model FROM agent_usage WHERE file_id = c.id AND model IS NOT NULL ORDER BY ts_ms DESC LIMIT 1)"
             : "NULL";
  const std::string sql =
      "SELECT c.dev, c.inode, c.offset, c.size, c.path, c.head_hash, c.root,\n"
      "(SELECT cwd FROM agent_span WHERE file_id = c.id ORDER BY start_ms DESC LIMIT 1),\n" +
      model_column +
      ",\n(c.source = 'codex' AND EXISTS (SELECT 1 FROM agent_prompt WHERE file_id = c.id))\n"
      "FROM ingest_cursor c WHERE c.inode > 0";
  auto st = db.db.prepare(sql);
  if (!st) return time::sqlite_failure(st.error());
  while (true) {
    auto row = st->step();
    if (!row) return time::sqlite_failure(row.error());
    if (!*row) break;
    agents::KnownFile k;
    k.dev = st->int64(0);
    k.inode = st->int64(1);
    k.offset = st->int64(2);
    k.size = st->int64(3);
    k.path = st->text(4);
    if (!st->is_null(5)) {
      std::string head = st->blob(5);
      if (!head.empty()) k.head_hash = std::move(head);
    }
    k.from_import = st->text(6) == "import";
    k.last_cwd = st->opt_text(7);
    k.last_model = st->opt_text(8);
    k.had_user_message = st->int64(9) != 0;
    out.push_back(std::move(k));
  }
  return out;
}

}  // namespace pellakin::desktop::tracker
