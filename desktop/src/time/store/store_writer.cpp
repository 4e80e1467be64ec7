// The batched write of staged activity, the store's single meta write, and what a sample hands in.
#include <vector>

#include "desktop/src/log/log.hpp"
#include "desktop/src/time/store/time_store.hpp"
#include "desktop/src/time/store/title_hash.hpp"

namespace pellakin::desktop::time {
namespace {

using time::TimeResult;

struct WriterRowNote {
  uint64_t key = 0;
  bool open = false;
  int64_t row = 0;
};

struct WriterSpanPlace {
  int32_t tz = 0;
  int64_t day = 0;
};

WriterSpanPlace span_place_of(const time::ZoneSetting& zone, int64_t start_ms) {
  const int32_t tz = time::zone_offset_minutes(zone, start_ms);
  return {tz, static_cast<int64_t>(time::local_day_from_ms(start_ms, tz))};
}

// A window version the table's checks would refuse fails the whole batch, again at every
// flush while it stays staged; it is dropped instead so the rest gets written.
std::size_t drop_unwritable_windows(StagedActivity& staged, const time::ZoneSetting& zone) {
  std::size_t dropped = 0;
  for (auto it = staged.windows.begin(); it != staged.windows.end();) {
    const auto place = span_place_of(zone, it->second.start_ms);
    if (place.tz < -720 || place.tz > 840 || place.day < 20260101 || place.day > 29991231) {
      it = staged.windows.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped;
}

template <class... A>
TimeResult<std::optional<int64_t>> writer_lookup_id(time::TimeDb& db, std::string_view sql, const A&... args) {
  auto st = db.db.cached(sql);
  if (!st) return time::sqlite_failure(st.error());
  if (auto b = (*st)->bind_all(args...); !b) return time::sqlite_failure(b.error());
  auto row = (*st)->step();
  if (!row) return time::sqlite_failure(row.error());
  std::optional<int64_t> id;
  if (*row) id = (*st)->int64(0);
  (*st)->reset();
  return id;
}

TimeResult<void> writer_run_sql(time::TimeDb& db, std::string_view sql, const auto&... args) {
  if (auto r = db.db.execute(sql, args...); !r) return time::sqlite_failure(r.error());
  return {};
}

// The interned id of an optional text, NULL for none or one the table's checks skip.
template <class... A>
TimeResult<std::optional<int64_t>> writer_intern(time::TimeDb& db, std::string_view insert, std::string_view select,
                                          const A&... args) {
  if (auto r = writer_run_sql(db, insert, args...); !r) return std::unexpected(r.error());
  return writer_lookup_id(db, select, args...);
}

}  // namespace

TimeResult<WrittenCounts> write_window_samples(TimeStore& store, bool final_write) {
  if (auto ready = writer_ready(store); !ready) return std::unexpected(ready.error());
  const int64_t now = store.clock->now_ms();
  const auto zone = clock_zone_snapshot(*store.clock);
  if (const auto dropped = drop_unwritable_windows(store.staged, zone); dropped > 0)
    log::warn(log::kTracker, "dropped {} window spans outside the recordable days or offsets", dropped);

  auto& db = store.connection;
  std::vector<WriterRowNote> window_notes;
  std::vector<WriterRowNote> presence_notes;
  std::map<std::string, int64_t> new_app_ids;
  WrittenCounts counts{store.staged.windows.size(), store.staged.presence.size(), store.staged.events.size()};

  auto body = [&]() -> TimeResult<void> {
    for (const auto& [key, span] : store.staged.windows) {
      const auto place = span_place_of(zone, span.start_ms);
      const int64_t end = std::min(std::max(span.end_ms, span.start_ms), span.start_ms + kWindowSpanMaxMs);
      const int64_t flags = span.open ? 1 : 0;
      if (auto row = store.staged.window_rows.find(key); row != store.staged.window_rows.end()) {
        if (auto r = writer_run_sql(db, "UPDATE window_event SET end_ms = ?1, flags = ?2 WHERE id = ?3", end, flags, row->second);
            !r)
          return r;
        window_notes.push_back({key, span.open, row->second});
        continue;
      }
      const auto& s = span.sample;
      std::optional<int64_t> app_id;
      if (auto cached = store.app_ids.find(s.bundle_id); cached != store.app_ids.end())
        app_id = cached->second;
      else if (auto fresh = new_app_ids.find(s.bundle_id); fresh != new_app_ids.end())
        app_id = fresh->second;
      else {
        if (auto r = writer_run_sql(db,
                             "INSERT INTO app(bundle_id, name) VALUES (?1, ?2) ON CONFLICT(bundle_id) DO UPDATE SET "
                             "name = excluded.name",
                             s.bundle_id, s.name);
            !r)
          return r;
        auto id = writer_lookup_id(db, "SELECT id FROM app WHERE bundle_id = ?1", s.bundle_id);
        if (!id) return std::unexpected(id.error());
        if (!*id) return std::unexpected(time::TimeStoreError::message("app row missing after its insert"));
        app_id = **id;
        new_app_ids[s.bundle_id] = **id;
      }
      std::optional<int64_t> title_id, url_id, doc_id;
      if (s.title && !s.title->empty()) {
        const sqlite::Blob h{title_hash(*s.title)};
        if (auto r = writer_run_sql(db, "INSERT OR IGNORE INTO str_title(h, text) VALUES (?1, ?2)", h, *s.title); !r) return r;
        auto id = writer_lookup_id(db, "SELECT id FROM str_title WHERE h = ?1", h);
        if (!id) return std::unexpected(id.error());
        title_id = *id;
      }
      if (s.host && !s.host->empty()) {
        const std::string path = s.path.value_or("");
        if (auto r = writer_run_sql(db, "INSERT OR IGNORE INTO str_url(host, path, path1) VALUES (?1, ?2, ?3)", *s.host, path,
                             path);
            !r)
          return r;
        auto id = writer_lookup_id(db, "SELECT id FROM str_url WHERE host = ?1 AND path = ?2", *s.host, path);
        if (!id) return std::unexpected(id.error());
        url_id = *id;
      }
      if (s.document && !s.document->empty()) {
        auto id = writer_intern(db, "INSERT OR IGNORE INTO str_doc(path) VALUES (?1)", "SELECT id FROM str_doc WHERE path = ?1",
                         *s.document);
        if (!id) return std::unexpected(id.error());
        doc_id = *id;
      }
      if (auto r = writer_run_sql(db,
                           "INSERT INTO window_event(run_id, start_ms, end_ms, tz_off_min, local_day, app_id, title_id, "
                           "url_id, doc_id, flags) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                           store.run_id, span.start_ms, end, place.tz, place.day, *app_id, title_id, url_id, doc_id,
                           flags);
          !r)
        return r;
      window_notes.push_back({key, span.open, db.db.last_insert_rowid()});
    }
    for (const auto& [key, span] : store.staged.presence) {
      const auto place = span_place_of(zone, span.start_ms);
      const int64_t end = std::max(span.end_ms, span.start_ms);
      const int64_t flags = span.open ? 1 : 0;
      if (auto row = store.staged.presence_rows.find(key); row != store.staged.presence_rows.end()) {
        if (auto r = writer_run_sql(db, "UPDATE presence SET end_ms = ?1, flags = ?2 WHERE id = ?3", end, flags, row->second); !r)
          return r;
        presence_notes.push_back({key, span.open, row->second});
        continue;
      }
      if (auto r = writer_run_sql(db,
                           "INSERT INTO presence(run_id, start_ms, end_ms, tz_off_min, local_day, state, cause, flags) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                           store.run_id, span.start_ms, end, place.tz, place.day, span.state, span.cause, flags);
          !r)
        return r;
      presence_notes.push_back({key, span.open, db.db.last_insert_rowid()});
    }
    for (const auto& event : store.staged.events)
      if (auto r = writer_run_sql(db, "INSERT INTO sys_event(run_id, at_ms, tz_off_min, kind) VALUES (?1, ?2, ?3, ?4)",
                           store.run_id, event.at_ms, time::zone_offset_minutes(zone, event.at_ms), event.kind);
          !r)
        return r;
    if (final_write) {
      if (auto r = writer_run_sql(db, "INSERT INTO sys_event(run_id, at_ms, tz_off_min, kind) VALUES (?1, ?2, ?3, 'quit')",
                           store.run_id, now, time::zone_offset_minutes(zone, now));
          !r)
        return r;
      // A row whose span never got its final version must not stay open past the run.
      for (const char* sql : {"UPDATE window_event SET flags = flags & ~1 WHERE run_id = ?1 AND (flags & 1) = 1",
                              "UPDATE presence SET flags = flags & ~1 WHERE run_id = ?1 AND (flags & 1) = 1"})
        if (auto r = writer_run_sql(db, sql, store.run_id); !r) return r;
      return writer_run_sql(db,
                     "UPDATE app_run SET last_beat_ms = max(last_beat_ms, ?1), clean_exit = 1, ended_ms = ?1 WHERE id = ?2",
                     now, store.run_id);
    }
    return writer_run_sql(db, "UPDATE app_run SET last_beat_ms = max(last_beat_ms, ?1) WHERE id = ?2", now, store.run_id);
  };

  if (auto r = in_write_transaction(db, TxnKind::flushes, body); !r) {
    record_writer_failure(store, r.error());
    return std::unexpected(r.error());
  }
  auto apply_notes = [](std::map<uint64_t, int64_t>& rows, const std::vector<WriterRowNote>& notes) {
    for (const auto& note : notes) {
      if (note.open)
        rows[note.key] = note.row;
      else
        rows.erase(note.key);
    }
  };
  apply_notes(store.staged.window_rows, window_notes);
  apply_notes(store.staged.presence_rows, presence_notes);
  store.app_ids.insert(new_app_ids.begin(), new_app_ids.end());
  store.staged.windows.clear();
  store.staged.presence.clear();
  store.staged.events.clear();
  return counts;
}

TimeResult<void> set_meta(TimeStore& store, const std::string& key, const std::string& value) {
  if (auto ready = writer_ready(store); !ready) return ready;
  return in_write_transaction(store.connection, TxnKind::user_tx, [&]() -> TimeResult<void> {
    return writer_run_sql(store.connection,
                   "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                   key, value);
  });
}

TimeResult<void> add_sample(TimeStore& store, SampleAdds adds) {
  for (auto& event : adds.events) record_sys_event(store.staged, std::move(event.kind), event.at_ms);
  stage_pending_rows(store.staged, std::move(adds.rows));
  TimeResult<void> outcome;
  for (const auto& [key, value] : adds.meta)
    if (auto r = set_meta(store, key, value); !r && outcome) outcome = std::unexpected(r.error());
  if (adds.write_now)
    if (auto r = write_window_samples(store, false); !r && outcome) outcome = std::unexpected(r.error());
  return outcome;
}

}  // namespace pellakin::desktop::time
