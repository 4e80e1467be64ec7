#pragma once
// Counts the commits of a connection that may change what it reads back, so that a read can be
// kept until the next one. Counted from the connection's WAL hook, which runs once a commit is
// visible to new reads: a count taken earlier never stands for data read later. Every member is
// used under the connection's lock.
#include <atomic>
#include <cstdint>

#include "base/sqlite/sqlite.hpp"

namespace pellakin::db {

class CommitWatch {
 public:
  uint64_t generation() const { return generation_; }
  // From the WAL hook, for a commit to the file `main` (else to an attached one).
  void committed(bool main) {
    if (!quiet_) generation_ = fresh_generation();
    if (main && known_version.set) ++known_version.file;
  }

  // The data version last read in a read transaction, and the file version
  // (sqlite::Database::file_version) at which it is still that: the one read with it, moved on
  // by one for each commit of this connection since (which moves the file version and leaves the
  // data version). Any other move (another connection's commit, seen as a transaction starts,
  // or a commit no hook saw) makes the file version differ, and the data version is read again.
  struct KnownVersion {
    uint32_t file = 0;
    int64_t data = 0;
    bool set = false;
  };
  KnownVersion known_version;

  // The data version read in the transaction a SnapshotStamp spans, else 0.
  int64_t snapshot_version = 0;
  bool in_snapshot = false;

  // While alive, the connection's commits hold only rows no kept read shows (the remote audit
  // log), so they are not counted. `watch` may be none.
  class Quiet {
   public:
    explicit Quiet(CommitWatch* watch) : watch_(watch), previous_(watch && watch->quiet_) {
      if (watch_) watch_->quiet_ = true;
    }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;
    ~Quiet() {
      if (watch_) watch_->quiet_ = previous_;
    }

   private:
    CommitWatch* watch_;
    bool previous_;
  };

 private:
  // Unique in the process, so that a read kept under one watch never matches another's.
  static uint64_t fresh_generation() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  bool quiet_ = false;
  uint64_t generation_ = fresh_generation();
};

// The watch of `db` while its background checkpoints run (they own its WAL hook), else none.
// Call it under the lock of `db`.
CommitWatch* commit_watch_of(const sqlite::Database& db);

}  // namespace pellakin::db
