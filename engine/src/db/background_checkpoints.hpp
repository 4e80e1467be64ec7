#pragma once
// The write-ahead log of the engine's connection is copied back into the database file by a
// connection of its own on the blocking pool, so that the copy and its fsyncs never run inside
// a command's commit while the engine's database lock is held.
#include <functional>
#include <memory>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"

namespace pellakin::db {

class BackgroundCheckpoints;

// SQLite's own threshold for an automatic checkpoint, in log pages.
constexpr int checkpoint_pages = 1000;

// Where a checkpoint runs: the blocking pool (tests hold the jobs to run them when they choose).
using CheckpointRunner = std::function<void(std::move_only_function<void()>)>;

// Stops the connection's own automatic checkpoints: a commit that leaves `pages` log pages more
// than the last checkpoint copied asks the blocking pool for one instead. Under steady commits
// the log may grow to four times `pages` before a checkpoint holds the writers off to start it
// over. While they run, the connection's busy handler is theirs (with its time-out kept). Call
// it, and the stop below, under the lock of `db`. Fails, changing nothing, when `db` is not a
// file in WAL mode or the second connection does not open.
Result<std::shared_ptr<BackgroundCheckpoints>> start_background_checkpoints(sqlite::Database& db,
                                                                           int pages = checkpoint_pages,
                                                                           CheckpointRunner runner = {});

// Gives the connection its own automatic checkpoints and busy time-out back and waits for a
// running background one.
void stop_background_checkpoints(sqlite::Database& db, const std::shared_ptr<BackgroundCheckpoints>& checkpoints);

}  // namespace pellakin::db
