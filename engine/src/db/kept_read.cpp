#include "engine/src/db/kept_read.hpp"

#include "base/sqlite/cached_query.hpp"
#include "engine/src/db/commit_watch.hpp"

namespace pellakin::db {

namespace {

// PRAGMA data_version, or 0 when it cannot be read. Inside a read transaction it is known
// without running the statement while the file version is the one it was read with.
int64_t data_version(CommitWatch& watch, sqlite::Database& db) {
  CommitWatch::KnownVersion& known = watch.known_version;
  bool reading = db.reading();
  if (reading && known.set && db.file_version() == known.file) return known.data;
  auto version = sqlite::cached_value<int64_t>(db, "PRAGMA data_version");
  if (!version || !*version) return 0;
  // The statement opens a read transaction where none was open: both are read inside one.
  auto file = db.in_transaction() && db.reading() ? db.file_version() : std::nullopt;
  known = file ? CommitWatch::KnownVersion{*file, **version, true} : CommitWatch::KnownVersion{};
  return **version;
}

}  // namespace

std::optional<ReadStamp> read_stamp(const sqlite::Database& engine, sqlite::Database& db) {
  if (&db != &engine) return std::nullopt;
  CommitWatch* watch = commit_watch_of(db);
  if (!watch) return std::nullopt;
  if (watch->in_snapshot && watch->snapshot_version && db.in_transaction())
    return ReadStamp{watch->generation(), watch->snapshot_version};
  // The connection's own commits leave it as it is; they are the watch's to count.
  int64_t version = data_version(*watch, db);
  if (!version) return std::nullopt;
  if (watch->in_snapshot && db.in_transaction()) watch->snapshot_version = version;
  return ReadStamp{watch->generation(), version};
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
