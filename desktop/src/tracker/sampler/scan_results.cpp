#include "desktop/src/tracker/sampler/scan_results.hpp"

#include "desktop/src/log/log.hpp"
#include "desktop/src/time/project_key.hpp"
#include "desktop/src/tracker/sampler/tracker_engine.hpp"

namespace pellakin::desktop::tracker {
namespace {

using time::TimeResult;

TimeResult<void> run_scan_sql(time::TimeDb& db, std::string_view sql, const auto&... args) {
  if (auto r = db.db.execute(sql, args...); !r) return time::sqlite_failure(r.error());
  return {};
}

TimeResult<std::optional<int64_t>> project_id_of(time::TimeDb& db, const std::string& key) {
  auto id = db.db.query_value<int64_t>("SELECT id FROM project WHERE key = ?1", key);
  if (!id) return time::sqlite_failure(id.error());
  return *id;
}

constexpr std::string_view kInsertAlias =
    "INSERT OR IGNORE INTO project_alias(project_id, kind, value, origin, confirmed, valid_from_ms) "
    "VALUES (?1, ?2, ?3, 'scan', 1, ?4)";

constexpr std::string_view kRetireMovedPathAlias =
    "UPDATE project_alias SET retired_ms = MAX(?3, valid_from_ms + 1) "
    "WHERE kind = 'path' AND value = ?1 AND retired_ms IS NULL AND project_id <> ?2";

}  // namespace

void store_scan_results(TrackerEngine& engine, const std::vector<ScannedRepo>& repos) {
  if (!engine.store) return;
  auto& store = *engine.store;
  const int64_t now = store.clock->now_ms();
  const std::string& home = engine.shared->home_folder;
  if (auto ready = writer_ready(store); !ready) {
    log::warn(log::kTracker, "repo scan store: {}", ready.error().display());
    return;
  }
  auto& db = store.connection;
  auto written = in_write_transaction(db, time::TxnKind::exempt_tx, [&]() -> TimeResult<void> {
    for (const auto& repo : repos) {
      if (auto r = run_scan_sql(db,
                                "INSERT OR IGNORE INTO project(key, name, kind, created_ms) VALUES (?1, ?2, 'own', ?3)",
                                repo.key, time::project_name_from_key(repo.key), now);
          !r)
        return r;
      auto id = project_id_of(db, repo.key);
      if (!id) return std::unexpected(id.error());
      if (!*id) continue;
      const std::string path_alias = time::collapse_home(repo.path, home);
      // A folder whose key changed (a remote added) moves to its new project.
      if (auto r = run_scan_sql(db, kRetireMovedPathAlias, path_alias, **id, now); !r) return r;
      if (auto r = run_scan_sql(db, kInsertAlias, **id, "path", path_alias, now); !r) return r;
      for (const auto& app : repo.dokku_apps)
        if (auto r = run_scan_sql(db, kInsertAlias, **id, "dokku", app, now); !r) return r;
    }
    for (const auto& repo : repos) {
      if (!repo.key.starts_with("github:")) continue;
      auto id = project_id_of(db, repo.key);
      if (!id) return std::unexpected(id.error());
      if (!*id) continue;
      for (const auto& app : repo.dokku_apps)
        if (auto r = run_scan_sql(db,
                                  "UPDATE project SET merged_into = ?1 WHERE key = ?2 AND id <> ?1 AND merged_into IS NULL",
                                  **id, "dokku:" + app);
            !r)
          return r;
    }
    return {};
  });
  if (!written) {
    record_writer_failure(store, written.error());
    log::warn(log::kTracker, "repo scan store: {}", written.error().display());
    return;
  }
  store.failure_count = 0;
}

}  // namespace pellakin::desktop::tracker
