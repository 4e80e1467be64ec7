#include "engine/src/db/kept_read.hpp"

#include "base/sqlite/cached_query.hpp"
#include "engine/src/db/commit_watch.hpp"

namespace pellakin::db {

std::optional<ReadStamp> read_stamp(const sqlite::Database& engine, sqlite::Database& db) {
  if (&db != &engine) return std::nullopt;
  const CommitWatch* watch = commit_watch_of(db);
  if (!watch) return std::nullopt;
  // The connection's own commits leave it as it is; they are the watch's to count.
  auto version = sqlite::cached_value<int64_t>(db, "PRAGMA data_version");
  if (!version || !*version) return std::nullopt;
  return ReadStamp{watch->generation(), **version};
}

}  // namespace pellakin::db
