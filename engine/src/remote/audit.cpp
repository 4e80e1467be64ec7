#include "engine/src/remote/audit.hpp"

#include "base/core/clock.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::remote {

void write_remote_audit(sqlite::Database& db, std::string_view device_id, std::string_view cmd, std::string_view outcome) {
  std::size_t pos = 0;
  for (int i = 0; i < 80 && pos < cmd.size(); ++i) text::next_code_point(cmd, pos);
  {
    auto st = db.cached("INSERT INTO remote_audit (ts, device_id, cmd, outcome) VALUES (?1, ?2, ?3, ?4)");
    if (!st || !(*st)->bind_all(now_unix_ms(), device_id, cmd.substr(0, pos), outcome) || !(*st)->run()) return;
  }
  int64_t id = db.last_insert_rowid();
  if (id % 100 == 0) {
    (void)db.execute("DELETE FROM remote_audit WHERE id <= ?1", id - static_cast<int64_t>(audit_keep_rows));
  }
}

}  // namespace pellakin::remote
