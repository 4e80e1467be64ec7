#include "engine/testing/task_row.hpp"

#include <string>

namespace pellakin::testing {

run::Task task_row(core::Core& core, int64_t id) {
  return core.with_db([&](sqlite::Database& db) {
    auto st = db.prepare(std::string("SELECT ") + std::string(run::TASK_COLUMNS) + " FROM tasks WHERE id = ?1");
    return run::query_row_task(*st, id).value();
  });
}

}  // namespace pellakin::testing
