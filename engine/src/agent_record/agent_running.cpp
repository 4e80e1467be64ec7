#include "engine/src/agent_record/agent_running.hpp"

namespace pellakin::agent {

sqlite::Result<bool> agent_is_running(sqlite::Database& db, std::string_view agent_id) {
  auto r = db.query_value<int64_t>(
      "SELECT EXISTS(SELECT 1 FROM agents WHERE id = ?1 AND status = 'running') "
      "OR EXISTS(SELECT 1 FROM tasks WHERE agent_id = ?1 AND status = 'running')",
      agent_id);
  if (!r) return std::unexpected(r.error());
  return r->value_or(0) != 0;
}

}  // namespace pellakin::agent
