#include "engine/src/db/kept_read.hpp"

#include "base/sqlite/cached_query.hpp"
#include "engine/src/db/commit_watch.hpp"

namespace pellakin::db {

std::optional<ReadStamp> read_stamp(const sqlite::Database& engine, sqlite::Database& db) {
  if (&db != &engine) return std::nullopt;
  CommitWatch* watch = commit_watch_of(db);
  if (!watch) return std::nullopt;
  if (watch->in_snapshot && watch->snapshot_version && db.in_transaction())
    return ReadStamp{watch->generation(), watch->snapshot_version};
  // The connection's own commits leave it as it is; they are the watch's to count.
  auto version = sqlite::cached_value<int64_t>(db, "PRAGMA data_version");
  if (!version || !*version) return std::nullopt;
  if (watch->in_snapshot && db.in_transaction()) watch->snapshot_version = **version;
  return ReadStamp{watch->generation(), **version};
}

SnapshotStamp::SnapshotStamp(sqlite::Database& db) : watch_(commit_watch_of(db)) {
  if (watch_ && watch_->in_snapshot) watch_ = nullptr;  // an enclosing one stands
  if (watch_) {
    watch_->in_snapshot = true;
    watch_->snapshot_version = 0;
  }
}

SnapshotStamp::~SnapshotStamp() {
  if (watch_) {
    watch_->in_snapshot = false;
    watch_->snapshot_version = 0;
  }
}

}  // namespace pellakin::db
