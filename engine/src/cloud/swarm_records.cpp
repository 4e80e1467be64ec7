#include "engine/src/cloud/swarm_records.hpp"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <utility>

namespace pellakin::cloud {
namespace {

constexpr std::string_view swarm_children_schema =
    "CREATE TABLE IF NOT EXISTS swarm_children (\n"
    "    child_id INTEGER PRIMARY KEY,\n"
    "    agent_id TEXT NOT NULL,\n"
    "    parent_id INTEGER NOT NULL,\n"
    "    title TEXT NOT NULL,\n"
    "    base TEXT NOT NULL,\n"
    "    state TEXT NOT NULL,\n"
    "    error TEXT,\n"
    "    created_at INTEGER NOT NULL,\n"
    "    integrated_at INTEGER\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS swarm_children_parent ON swarm_children(parent_id);";

constexpr std::string_view swarm_cloud_schema =
    "CREATE TABLE IF NOT EXISTS swarm_cloud (\n"
    "    child_id INTEGER PRIMARY KEY,\n"
    "    agent_id TEXT NOT NULL,\n"
    "    created_at INTEGER NOT NULL\n"
    ");";

// Paths are kept in their normal form, so two spellings of one folder are one key.
struct PreparingJobs {
  std::mutex mutex;
  std::set<std::pair<std::string, int64_t>> jobs;
};

PreparingJobs& preparing_swarm_jobs() {
  static auto* jobs = new PreparingJobs();  // never destroyed: starts may still run at exit
  return *jobs;
}

std::string preparing_key(const std::filesystem::path& data_dir) {
  auto normal = data_dir.lexically_normal();
  // "dir/" and "dir" name one folder.
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal.string();
}

Status sqlite_status(const sqlite::Result<void>& done) {
  if (!done) return fail(done.error().message);
  return {};
}

}  // namespace

Status ensure_swarm_children_table(sqlite::Database& db) { return sqlite_status(db.exec(swarm_children_schema)); }

Status ensure_swarm_cloud_table(sqlite::Database& db) { return sqlite_status(db.exec(swarm_cloud_schema)); }

void mark_swarm_child_preparing(const std::filesystem::path& data_dir, int64_t child_id, bool on) {
  auto& set = preparing_swarm_jobs();
  std::lock_guard hold(set.mutex);
  if (on) {
    set.jobs.emplace(preparing_key(data_dir), child_id);
  } else {
    set.jobs.erase({preparing_key(data_dir), child_id});
  }
}

bool swarm_child_is_preparing(const std::filesystem::path& data_dir, int64_t child_id) {
  auto& set = preparing_swarm_jobs();
  std::lock_guard hold(set.mutex);
  return set.jobs.contains({preparing_key(data_dir), child_id});
}

Status clean_swarm_children(core::Core& core, sqlite::Database& db) {
  if (auto made = ensure_swarm_children_table(db); !made) return made;
  auto dropped = db.execute(
      "DELETE FROM swarm_children WHERE NOT EXISTS(SELECT 1 FROM threads t\n"
      "               WHERE t.id = swarm_children.child_id AND t.agent_id = swarm_children.agent_id)");
  if (!dropped) return fail(dropped.error().message);
  std::vector<int64_t> preparing;
  {
    auto st = db.query("SELECT child_id FROM swarm_children WHERE state = 'preparing'");
    if (!st) return fail(st.error().message);
    while (true) {
      auto row = st->step();
      if (!row) return fail(row.error().message);
      if (!*row) break;
      preparing.push_back(st->int64(0));
    }
  }
  std::vector<int64_t> stale;
  for (int64_t id : preparing)
    if (!swarm_child_is_preparing(core.data_dir, id)) stale.push_back(id);
  for (int64_t id : stale) {
    auto failed = db.execute(
        "UPDATE swarm_children SET state = 'failed', error = ?2\n"
        "                 WHERE child_id = ?1 AND state = 'preparing'",
        id, interrupted_while_preparing);
    if (!failed) return fail(failed.error().message);
  }
  return {};
}

Result<std::vector<ListedSwarmChild>> list_swarm_children(core::Core& core, std::string_view agent_id,
                                                          int64_t parent_id) {
  return core.with_db([&](sqlite::Database& db) -> Result<std::vector<ListedSwarmChild>> {
    if (auto cleaned = clean_swarm_children(core, db); !cleaned) return std::unexpected(cleaned.error());
    auto st = db.query(
        "SELECT s.child_id, s.title, s.base, s.state, s.error, s.integrated_at IS NOT NULL\n"
        "                 FROM swarm_children s JOIN threads t ON t.id = s.child_id\n"
        "                 WHERE s.agent_id = ?1 AND s.parent_id = ?2 ORDER BY s.child_id",
        agent_id, parent_id);
    if (!st) return fail(st.error().message);
    std::vector<ListedSwarmChild> jobs;
    while (true) {
      auto row = st->step();
      if (!row) return fail(row.error().message);
      if (!*row) break;
      jobs.push_back({st->int64(0), st->text(1), st->text(2), st->text(3), st->opt_text(4), st->int64(5) != 0});
    }
    return jobs;
  });
}

std::string swarm_child_state(core::Core& core, const ListedSwarmChild& job) {
  if (job.integrated) return "integrated";
  if (job.state != "started") return job.state;
  auto status = core.with_db([&](sqlite::Database& db) {
    static const std::string sql =
        fmt::format("SELECT {} FROM swarm_children s WHERE s.child_id = ?1", swarm_child_state_sql);
    return db.query_value<std::optional<std::string>>(sql, job.child_id);
  });
  if (!status || !*status || !**status) return "queued";
  return ***status;
}

void set_swarm_child_state(core::Core& core, int64_t child_id, std::string_view state,
                           const std::optional<std::string>& error) {
  core.with_db([&](sqlite::Database& db) {
    (void)db.execute("UPDATE swarm_children SET state = ?2, error = ?3 WHERE child_id = ?1", child_id, state, error);
  });
}

bool is_swarm_child(core::Core& core, int64_t thread_id) {
  auto found = core.with_db([&](sqlite::Database& db) -> Result<bool> {
    if (auto made = ensure_swarm_children_table(db); !made) return std::unexpected(made.error());
    auto v = db.query_value<int64_t>("SELECT EXISTS(SELECT 1 FROM swarm_children WHERE child_id = ?1)", thread_id);
    if (!v) return fail(v.error().message);
    return v->value_or(0) != 0;
  });
  return !found || *found;
}

bool swarm_children_busy(core::Core& core, std::optional<int64_t> thread_id) {
  if (!thread_id) return false;
  return core.with_db([&](sqlite::Database& db) {
    if (!ensure_swarm_children_table(db)) return false;
    static const std::string sql = fmt::format(
        "SELECT EXISTS(SELECT 1 FROM swarm_children s WHERE s.parent_id = ?1 AND {})", swarm_job_under_way_sql);
    auto v = db.query_value<int64_t>(sql, *thread_id);
    return v && *v && **v != 0;
  });
}

}  // namespace pellakin::cloud
