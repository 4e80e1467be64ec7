#pragma once
// A deferred transaction around reads that belong to one moment: SQLite takes and drops its
// file locks once for all of them instead of once per statement. Inside another transaction it
// does nothing. A write inside it makes it a write transaction, whose caller ends it with
// `commit()` and takes its error; one that is not committed is rolled back at the end of its
// scope, which for reads only ends the moment.
#include "base/sqlite/sqlite.hpp"

namespace pellakin::sqlite {

class ReadTransaction {
 public:
  explicit ReadTransaction(Database& db) : db_(db.in_transaction() || !run(db, "BEGIN") ? nullptr : &db) {}
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  ~ReadTransaction() {
    if (db_ && db_->in_transaction()) (void)run(*db_, "ROLLBACK");
  }

  // Commits what was written inside (nothing to do inside another transaction); the failure is
  // the caller's, and leaves nothing written.
  Result<void> commit() {
    Database* db = std::exchange(db_, nullptr);
    if (!db || !db->in_transaction()) return {};
    auto st = db->cached("COMMIT");
    if (!st) return std::unexpected(st.error());
    if (auto done = (*st)->run(); !done) {
      if (db->in_transaction()) (void)run(*db, "ROLLBACK");
      return std::unexpected(done.error());
    }
    return {};
  }

 private:
  static bool run(Database& db, std::string_view sql) {
    auto st = db.cached(sql);
    return st && (*st)->run();
  }
  Database* db_;
};

}  // namespace pellakin::sqlite
