#pragma once
// The engine state shared by every command and task. Each subsystem adds its registry here as
// a member of its own, created empty in open_core, each behind its own lock. The database lock
// is released before events, wake-ups or other registries are touched.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/sqlite/sqlite.hpp"

namespace pellakin::core {

struct Core {
  std::filesystem::path data_dir;

  // The one engine database connection. Hold `db_mutex` for every use (see with_db).
  std::mutex db_mutex;
  sqlite::Database db;

  // Runs `f(db)` under the database lock and returns what it returns.
  template <class F>
  auto with_db(F&& f) {
    std::lock_guard lock(db_mutex);
    return std::forward<F>(f)(db);
  }
};

using CorePtr = std::shared_ptr<Core>;

}  // namespace pellakin::core
