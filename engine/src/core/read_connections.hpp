#pragma once
// Read-only connections to the engine database beside the one that writes. Under WAL they read
// a committed snapshot while the writer works, so brief reads need not queue for the database
// lock. Each connection is used by one thread at a time; idle ones are kept for reuse (their
// prepared statements with them).
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/sqlite/sqlite.hpp"

namespace pellakin::core {

class ReadConnections {
 public:
  // A connection taken from the pool, given back when it goes out of scope.
  class Lease {
   public:
    Lease() = default;
    Lease(ReadConnections* home, std::unique_ptr<sqlite::Database> db) : home_(home), db_(std::move(db)) {}
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (home_ && db_) home_->give_back(std::move(db_));
    }
    explicit operator bool() const { return db_ != nullptr; }
    sqlite::Database& db() const { return *db_; }

   private:
    ReadConnections* home_ = nullptr;
    std::unique_ptr<sqlite::Database> db_;
  };

  // A read-only connection to `path`, or none when it names no file (an in-memory database) or
  // cannot be opened so (then never tried again): the caller reads under the lock instead.
  Lease take(const std::filesystem::path& path);

  // Runs on every connection this pool opens, before its first use (set once, before any take).
  std::function<void(sqlite::Database&)> on_open;

 private:
  void give_back(std::unique_ptr<sqlite::Database> db);

  std::mutex mutex_;
  std::vector<std::unique_ptr<sqlite::Database>> idle_;
  std::atomic<bool> unavailable_{false};
};

}  // namespace pellakin::core
