#pragma once
// A read of the engine connection kept while nothing it read can have changed: no counted
// commit of that connection (CommitWatch) and no commit of another connection or process
// (SQLite's data version of the connection, which only those move).
#include <cstdint>
#include <optional>
#include <utility>

#include "base/sqlite/sqlite.hpp"

namespace pellakin::db {

class CommitWatch;

// What a kept read was read at.
struct ReadStamp {
  uint64_t generation = 0;
  int64_t data_version = 0;
  bool operator==(const ReadStamp&) const = default;
};

// The stamp of a read on `db` now, or none when a read there cannot be kept: `db` is not the
// engine connection `engine` (whose lock the caller then holds) or no watch counts its commits.
std::optional<ReadStamp> read_stamp(const sqlite::Database& engine, sqlite::Database& db);

// While alive, the reads kept on the engine connection `db` share one stamp: the caller keeps one
// transaction open there throughout and commits nothing, and no commit of another connection
// shows inside a transaction, so the data version is read once.
class SnapshotStamp {
 public:
  explicit SnapshotStamp(sqlite::Database& db);
  SnapshotStamp(const SnapshotStamp&) = delete;
  SnapshotStamp& operator=(const SnapshotStamp&) = delete;
  ~SnapshotStamp();

 private:
  CommitWatch* watch_;
};

// T is a Result; only a success is kept. Used under the engine connection's lock.
template <class T>
class KeptRead {
 public:
  template <class F>
  T get(const sqlite::Database& engine, sqlite::Database& db, F&& read) {
    return get(engine, db, [](const T&) { return true; }, std::forward<F>(read));
  }

  // As get, but a kept value serves only where `usable(value)`: else it is read afresh.
  template <class U, class F>
  T get(const sqlite::Database& engine, sqlite::Database& db, U&& usable, F&& read) {
    return use(engine, db, std::forward<U>(usable), std::forward<F>(read), [](const T& value) { return value; });
  }

  // As get, but hands the value to `with` instead of copying it out, and returns what that
  // returns: the kept value, or the fresh one (kept first when it may be).
  template <class U, class F, class W>
  decltype(auto) use(const sqlite::Database& engine, sqlite::Database& db, U&& usable, F&& read, W&& with) {
    auto stamp = read_stamp(engine, db);
    if (!stamp) {
      T fresh = std::forward<F>(read)(db);
      return std::forward<W>(with)(std::as_const(fresh));
    }
    if (value_ && stamp_ == *stamp && usable(*value_)) return std::forward<W>(with)(std::as_const(*value_));
    T fresh = std::forward<F>(read)(db);
    if (!fresh) {
      value_.reset();
      return std::forward<W>(with)(std::as_const(fresh));
    }
    value_ = std::move(fresh);
    stamp_ = *stamp;
    return std::forward<W>(with)(std::as_const(*value_));
  }

 private:
  std::optional<T> value_;
  ReadStamp stamp_;
};

}  // namespace pellakin::db
