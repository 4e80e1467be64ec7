#pragma once
// A deferred transaction around reads that belong to one moment: SQLite takes and drops its
// file locks once for all of them instead of once per statement. A write inside it makes it a
// write transaction; it commits when it goes out of scope (rolled back if that fails). Inside
// another transaction it does nothing.
#include "base/sqlite/sqlite.hpp"

namespace pellakin::sqlite {

class ReadTransaction {
 public:
  explicit ReadTransaction(Database& db) : db_(db.in_transaction() || !run(db, "BEGIN") ? nullptr : &db) {}
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  ~ReadTransaction() {
    if (db_ && db_->in_transaction() && !run(*db_, "COMMIT")) (void)run(*db_, "ROLLBACK");
  }

 private:
  static bool run(Database& db, std::string_view sql) {
    auto st = db.cached(sql);
    return st && (*st)->run();
  }
  Database* db_;
};

}  // namespace pellakin::sqlite
