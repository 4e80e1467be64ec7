#include "base/sqlite/sqlite.hpp"
#include "base/sqlite/cached_query.hpp"
#include "base/sqlite/one_commit.hpp"
#include "base/sqlite/read_transaction.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include "base/testing/temp_dir.hpp"

namespace pellakin::sqlite {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(dir.path() / "t.sqlite3");
    ASSERT_TRUE(opened) << opened.error().message;
    db = std::move(*opened);
    ASSERT_TRUE(db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, score REAL, note TEXT)"));
  }
  pellakin::testing::TempDir dir;
  Database db;
};

TEST_F(SqliteTest, BindsAndReadsTypedColumns) {
  std::optional<std::string> none;
  ASSERT_TRUE(db.execute("INSERT INTO t (name, score, note) VALUES (?1, ?2, ?3)", "a'; DROP TABLE t; --", 1.5, none));
  auto st = db.query("SELECT id, name, score, note FROM t WHERE name = ?1", std::string("a'; DROP TABLE t; --"));
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->get<int64_t>(0), 1);
  EXPECT_EQ(st->get<std::string>(1), "a'; DROP TABLE t; --");
  EXPECT_DOUBLE_EQ(st->get<double>(2), 1.5);
  EXPECT_FALSE(st->get<std::optional<std::string>>(3));
  EXPECT_FALSE(*st->step());
}

TEST_F(SqliteTest, ErrorsKeepTheirCodeAndText) {
  ASSERT_TRUE(db.execute("INSERT INTO t (name) VALUES (?1)", "x"));
  auto dup = db.execute("INSERT INTO t (name) VALUES (?1)", "x");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code & 0xff, SQLITE_CONSTRAINT);
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: t.name");
  pellakin::Result<int> as_text = std::unexpected(dup.error());
  EXPECT_EQ(as_text.error(), "UNIQUE constraint failed: t.name");
  EXPECT_FALSE(db.prepare("SELECT nope FROM t"));
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = Transaction::immediate(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t (name) VALUES ('gone')"));
  }
  EXPECT_EQ(*db.query_value<int64_t>("SELECT COUNT(*) FROM t"), std::optional<int64_t>(0));
  {
    auto tx = Transaction::immediate(db);
    ASSERT_TRUE(db.execute("INSERT INTO t (name) VALUES ('kept')"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(*db.query_value<std::string>("SELECT name FROM t"), std::optional<std::string>("kept"));
  EXPECT_EQ(*db.query_value<std::string>("SELECT name FROM t WHERE 0"), std::nullopt);

  // A transaction the connection cannot begin (another holds the write lock) is an error, and
  // the next one begins once the lock is free; the statements go along when the connection moves.
  auto other = Database::open(dir.path() / "t.sqlite3");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  auto refused = Transaction::immediate(db);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code & 0xff, SQLITE_BUSY);
  ASSERT_TRUE(other->exec("COMMIT"));
  Database moved = std::move(db);
  {
    auto tx = Transaction::immediate(moved);
    ASSERT_TRUE(tx) << tx.error().message;
    ASSERT_TRUE(moved.execute("INSERT INTO t (name) VALUES ('moved')"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_FALSE(moved.in_transaction());
  EXPECT_EQ(*other->query_value<int64_t>("SELECT COUNT(*) FROM t"), std::optional<int64_t>(2));
}

// Steps in one commit: another connection sees none of them until the commit; a commit that
// fails (one step broke a deferred foreign key) is rolled back and the steps run again, each on
// its own, so the others' writes still land and the broken one alone is refused.
TEST_F(SqliteTest, StepsInOneCommitAreSeenTogetherOrRunAgainAloneWhenTheCommitFails) {
  ASSERT_TRUE(db.exec("PRAGMA foreign_keys = ON"));
  ASSERT_TRUE(db.exec("CREATE TABLE child (id INTEGER PRIMARY KEY, "
                      "parent INTEGER REFERENCES t(id) DEFERRABLE INITIALLY DEFERRED)"));
  auto other = Database::open(dir.path() / "t.sqlite3");
  ASSERT_TRUE(other) << other.error().message;
  auto count = [&](Database& d, std::string_view sql) { return d.query_value<int64_t>(sql).value().value_or(-1); };

  std::vector<bool> inside;  // for each run of the steps: inside a transaction
  auto seen_meanwhile = in_one_commit(db, [&](Database& d) {
    inside.push_back(d.in_transaction());
    EXPECT_TRUE(d.execute("INSERT INTO t (name) VALUES ('a')"));
    EXPECT_TRUE(d.execute("INSERT INTO t (name) VALUES ('b')"));
    return count(*other, "SELECT COUNT(*) FROM t");
  });
  EXPECT_EQ(seen_meanwhile, 0);
  EXPECT_EQ(count(*other, "SELECT COUNT(*) FROM t"), 2);
  EXPECT_EQ(inside, std::vector<bool>{true});

  inside.clear();
  in_one_commit(db, [&](Database& d) {
    inside.push_back(d.in_transaction());
    (void)d.execute("INSERT INTO t (name) VALUES ('c')");
    (void)d.execute("INSERT INTO child (parent) VALUES (99)");  // no such row: fails at the commit
  });
  EXPECT_EQ(inside, (std::vector<bool>{true, false}));
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count(*other, "SELECT COUNT(*) FROM t WHERE name = 'c'"), 1);
  EXPECT_EQ(count(*other, "SELECT COUNT(*) FROM child"), 0);
}

// What is written inside a read transaction is kept only by its commit, whose failure (a deferred
// foreign key broken) is the caller's answer and leaves nothing written.
TEST_F(SqliteTest, AReadTransactionsCommitGivesItsErrorToTheCaller) {
  ASSERT_TRUE(db.exec("PRAGMA foreign_keys = ON"));
  ASSERT_TRUE(db.exec("CREATE TABLE child (id INTEGER PRIMARY KEY, "
                      "parent INTEGER REFERENCES t(id) DEFERRABLE INITIALLY DEFERRED)"));
  auto count = [&](std::string_view sql) { return db.query_value<int64_t>(sql).value().value_or(-1); };
  {
    ReadTransaction snapshot(db);
    ASSERT_TRUE(db.execute("INSERT INTO t (name) VALUES ('a')"));
    ASSERT_TRUE(db.execute("INSERT INTO child (parent) VALUES (99)"));
    auto done = snapshot.commit();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, SQLITE_CONSTRAINT_FOREIGNKEY) << done.error().message;
    EXPECT_FALSE(db.in_transaction());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM t"), 0);
  {
    ReadTransaction snapshot(db);
    ASSERT_TRUE(db.execute("INSERT INTO t (name) VALUES ('not committed')"));
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count("SELECT COUNT(*) FROM t"), 0);
  {
    ReadTransaction snapshot(db);
    ASSERT_TRUE(db.execute("INSERT INTO t (name) VALUES ('kept')"));
    EXPECT_TRUE(snapshot.commit());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM t"), 1);
  // Inside another transaction it leaves the ending to that one.
  auto outer = Transaction::immediate(db);
  ASSERT_TRUE(outer);
  {
    ReadTransaction snapshot(db);
    ASSERT_TRUE(db.execute("INSERT INTO t (name) VALUES ('outer')"));
    EXPECT_TRUE(snapshot.commit());
    EXPECT_TRUE(db.in_transaction());
  }
  ASSERT_TRUE(outer->commit());
  EXPECT_EQ(count("SELECT COUNT(*) FROM t"), 2);
}

TEST_F(SqliteTest, CachedStatementsAreReusedAndReset) {
  for (int i = 0; i < 3; ++i) {
    auto st = db.cached("INSERT INTO t (name, score) VALUES (?1, ?2)");
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->bind_all(std::string("n") + std::to_string(i), static_cast<double>(i)));
    ASSERT_TRUE((*st)->run());
  }
  EXPECT_EQ(**db.query_value<int64_t>("SELECT COUNT(*) FROM t"), 3);
  EXPECT_EQ(db.last_insert_rowid(), 3);
}

namespace {
// How often the cached statement was run to its end: a statement prepared afresh starts at 0.
int cached_runs(Database& db, std::string_view sql) {
  auto st = db.cached(sql);
  return st ? sqlite3_stmt_status((*st)->raw(), SQLITE_STMTSTATUS_RUN, 0) : -1;
}
void run_cached_sql(Database& db, std::string_view sql) {
  auto st = db.cached(sql);
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)->run());
}
}  // namespace

namespace {
int counting_busy_handler(void* tries, int) {
  ++*static_cast<int*>(tries);
  return 0;
}
}  // namespace

// A BEGIN made at once is refused while another connection writes, without the busy wait, and
// leaves the connection's own wait as it was: a busy handler, or a time-out.
TEST_F(SqliteTest, ABeginAtOnceSkipsTheBusyWaitAndKeepsIt) {
  auto other = Database::open(dir.path() / "t.sqlite3");
  ASSERT_TRUE(other) << other.error().message;
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  int tries = 0;
  db.set_busy_handler(&counting_busy_handler, &tries);
  auto refused = Transaction::immediate_at_once(db);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().busy());
  EXPECT_EQ(tries, 0);
  EXPECT_FALSE(Transaction::immediate(db));
  EXPECT_EQ(tries, 1) << "the handler is not given back";
  ASSERT_TRUE(db.set_busy_timeout(1234));
  EXPECT_FALSE(Transaction::immediate_at_once(db));
  EXPECT_EQ(db.query_value<int64_t>("PRAGMA busy_timeout")->value_or(0), 1234);
  ASSERT_TRUE(other->exec("COMMIT"));
  auto begun = Transaction::immediate_at_once(db);
  ASSERT_TRUE(begun) << begun.error().message;
  EXPECT_TRUE(begun->commit());
}

// The one-statement helpers prepare once and leave nothing open: a read that kept its
// statement stepped would hold a lock, so the other connection's write would fail or go unseen.
TEST_F(SqliteTest, CachedHelpersReuseOneStatementAndLeaveNothingOpen) {
  auto other = Database::open(dir.path() / "t.sqlite3");
  ASSERT_TRUE(other) << other.error().message;
  ASSERT_TRUE(other->set_busy_timeout(0));
  const std::string_view insert = "INSERT INTO t (name, score) VALUES (?1, ?2)";
  const std::string_view read = "SELECT score FROM t WHERE name = ?1";
  for (int i = 0; i < 3; ++i) {
    auto changed = cached_execute(db, insert, "n" + std::to_string(i), static_cast<double>(i));
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_EQ(*changed, 1);
    auto score = cached_value<double>(db, read, "n" + std::to_string(i));
    ASSERT_TRUE(score && *score);
    EXPECT_DOUBLE_EQ(**score, i);
    auto written = other->execute("UPDATE t SET score = score + 10 WHERE name = ?1", "n" + std::to_string(i));
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_DOUBLE_EQ(**cached_value<double>(db, read, "n" + std::to_string(i)), i + 10);
  }
  EXPECT_EQ(db.cached_statement_count(), 2u);
  EXPECT_FALSE(db.in_transaction());
  auto missing = cached_value<double>(db, read, std::string("nobody"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto duplicate = cached_execute(db, insert, std::string("n0"), 1.0);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().code, SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_TRUE(cached_execute(db, insert, std::string("n9"), 9.0));  // the failed run left it reusable
  EXPECT_FALSE(cached_value<double>(db, "SELECT nope FROM t"));
}

TEST_F(SqliteTest, BoundedCacheFinalizesTheLeastRecentlyUsedStatement) {
  db.set_statement_cache_capacity(2);
  run_cached_sql(db, "SELECT 1");
  run_cached_sql(db, "SELECT 2");
  run_cached_sql(db, "SELECT 1");  // now the most recent
  run_cached_sql(db, "SELECT 3");  // evicts SELECT 2
  EXPECT_EQ(db.cached_statement_count(), 2u);
  EXPECT_EQ(cached_runs(db, "SELECT 1"), 2);
  EXPECT_EQ(cached_runs(db, "SELECT 2"), 0);  // prepared anew
  EXPECT_EQ(db.cached_statement_count(), 2u);
}

TEST_F(SqliteTest, BoundedCacheKeepsStatementsStillHeld) {
  db.set_statement_cache_capacity(1);
  ASSERT_TRUE(db.execute("INSERT INTO t (name) VALUES ('a'), ('b')"));
  {
    auto outer = db.cached("SELECT name FROM t ORDER BY name");
    ASSERT_TRUE(outer);
    ASSERT_TRUE(*(*outer)->step());
    run_cached_sql(db, "SELECT 2");
    run_cached_sql(db, "SELECT 3");
    // The held statement is still the one being stepped.
    ASSERT_TRUE(*(*outer)->step());
    EXPECT_EQ((*outer)->text(0), "b");
  }
  run_cached_sql(db, "SELECT 4");
  EXPECT_EQ(db.cached_statement_count(), 1u);
}

// A text is found again by its address: a buffer that holds another text there since gets that
// text's statement, and a statement evicted meanwhile is prepared anew.
TEST_F(SqliteTest, CachedStatementFollowsTheTextNotItsAddress) {
  db.set_statement_cache_capacity(1);
  std::string sql = "SELECT 1";
  auto value = [&] {
    auto st = db.cached(sql);
    return st && *(*st)->step() ? (*st)->int64(0) : -1;
  };
  EXPECT_EQ(value(), 1);
  sql[7] = '2';
  EXPECT_EQ(value(), 2);
  sql[7] = '1';
  EXPECT_EQ(cached_runs(db, sql), 0);
  EXPECT_EQ(value(), 1);
  EXPECT_EQ(db.cached_statement_count(), 1u);
}

TEST_F(SqliteTest, UnboundedCacheKeepsEveryStatement) {
  for (int i = 0; i < 40; ++i) run_cached_sql(db, "SELECT " + std::to_string(i));
  EXPECT_EQ(db.cached_statement_count(), 40u);
  EXPECT_EQ(cached_runs(db, "SELECT 0"), 1);
}

TEST_F(SqliteTest, MovedConnectionKeepsItsCache) {
  db.set_statement_cache_capacity(3);
  run_cached_sql(db, "SELECT 1");
  Database moved = std::move(db);
  EXPECT_EQ(moved.cached_statement_count(), 1u);
  EXPECT_EQ(cached_runs(moved, "SELECT 1"), 1);
}

TEST_F(SqliteTest, ConfigureSetsConnectionOptions) {
  ASSERT_TRUE(db.configure(SQLITE_DBCONFIG_DQS_DML, 0));
  EXPECT_FALSE(db.prepare("SELECT \"nosuchcol\" FROM t"));
  ASSERT_TRUE(db.configure(SQLITE_DBCONFIG_DQS_DML, 1));
  EXPECT_TRUE(db.prepare("SELECT \"nosuchcol\" FROM t"));
  ASSERT_TRUE(db.configure(SQLITE_DBCONFIG_DQS_DML, 0));
  EXPECT_FALSE(db.prepare("SELECT \"nosuchcol\" FROM t"));  // not the statement kept from before
  EXPECT_FALSE(db.configure(-12345, 1));
}

TEST_F(SqliteTest, PreparedTextIsReusedResetAndUnboundButNeverSharedWhileHeld) {
  ASSERT_TRUE(db.execute("INSERT INTO t (name, score) VALUES ('a', 1), ('b', 2), ('c', 3)"));
  const char* by_score = "SELECT name FROM t WHERE score >= ?1 OR ?1 IS NULL ORDER BY name";
  sqlite3_stmt* first = nullptr;
  {
    auto st = db.query(by_score, 2.0);
    ASSERT_TRUE(st);
    first = st->raw();
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->text(0), "b");
    // Held and half-read: the same text now is a statement of its own.
    auto inner = db.query(by_score, 3.0);
    ASSERT_TRUE(inner);
    EXPECT_NE(inner->raw(), first);
    ASSERT_TRUE(*inner->step());
    EXPECT_EQ(inner->text(0), "c");
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->text(0), "c");
  }
  auto again = db.prepare(by_score);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->raw(), first);
  EXPECT_FALSE(sqlite3_stmt_busy(again->raw()));  // reset when given back: no read left open
  ASSERT_TRUE(*again->step());                      // bindings cleared: ?1 is NULL, every row
  EXPECT_EQ(again->text(0), "a");
  again = Statement();
  // A schema change since is seen by the kept statement.
  ASSERT_TRUE(db.exec("ALTER TABLE t ADD COLUMN extra TEXT DEFAULT 'x'"));
  auto star = db.query("SELECT * FROM t WHERE name = 'a'");
  ASSERT_TRUE(star);
  EXPECT_EQ(star->column_count(), 5);
  star = Statement();
  ASSERT_TRUE(db.execute("ALTER TABLE t ADD COLUMN more INTEGER"));
  EXPECT_EQ(db.query("SELECT * FROM t WHERE name = 'a'")->column_count(), 6);
  {
    auto drop = db.prepare("  /* held */ ALTER TABLE t DROP COLUMN more");
    ASSERT_TRUE(drop);
    EXPECT_EQ(db.query("SELECT * FROM t WHERE name = 'a'")->column_count(), 6);
    ASSERT_TRUE(drop->run());  // run after another statement was given out
  }
  EXPECT_EQ(db.query("SELECT * FROM t WHERE name = 'a'")->column_count(), 5);
  EXPECT_EQ(**db.query_value<std::string>("SELECT extra FROM t WHERE name = ?1", "c"), "x");
}

TEST_F(SqliteTest, RecentStatementsAreBoundedAndAHeldOneOutlivesItsEvictionAndConnection) {
  ASSERT_TRUE(db.execute("INSERT INTO t (name) VALUES ('a'), ('b')"));
  auto held = db.query("SELECT name FROM t ORDER BY name");
  ASSERT_TRUE(held);
  ASSERT_TRUE(*held->step());
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(db.query_value<int64_t>("SELECT " + std::to_string(i)));
  EXPECT_EQ(db.recent_statement_count(), 64u);
  EXPECT_EQ(**db.query_value<int64_t>("SELECT 199"), 199);
  db = Database();  // the connection goes while the evicted statement is still held
  ASSERT_TRUE(*held->step());
  EXPECT_EQ(held->text(0), "b");
  EXPECT_FALSE(*held->step());
}

namespace {

// A disk that fills up on demand: the system's own file layer, whose writes fail as a full disk
// makes them fail once `full` is set.
struct FullDisk {
  static inline bool full = false;
  static inline sqlite3_vfs* real = nullptr;
  static inline sqlite3_vfs vfs{};
  static inline sqlite3_io_methods methods{};

  struct File {
    sqlite3_file base;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static sqlite3_file* inner(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real(); }

  static const char* install() {
    if (real) return vfs.zName;
    real = sqlite3_vfs_find(nullptr);
    vfs = *real;
    vfs.zName = "full-disk";
    vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
    vfs.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
      f->pMethods = nullptr;
      int rc = real->xOpen(real, name, inner(f), flags, out);
      if (rc != SQLITE_OK || !inner(f)->pMethods) return rc;
      if (!methods.xRead) make_methods(inner(f)->pMethods);
      f->pMethods = &methods;
      return rc;
    };
    sqlite3_vfs_register(&vfs, 0);
    return vfs.zName;
  }

  static void make_methods(const sqlite3_io_methods* m) {
    methods = *m;
    methods.iVersion = 2;  // no memory-mapped reads past our writes
    methods.xClose = [](sqlite3_file* f) { return inner(f)->pMethods->xClose(inner(f)); };
    methods.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 at) { return inner(f)->pMethods->xRead(inner(f), p, n, at); };
    methods.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
      if (full) return SQLITE_FULL;
      return inner(f)->pMethods->xWrite(inner(f), p, n, at);
    };
    methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return inner(f)->pMethods->xTruncate(inner(f), n); };
    methods.xSync = [](sqlite3_file* f, int flags) { return inner(f)->pMethods->xSync(inner(f), flags); };
    methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return inner(f)->pMethods->xFileSize(inner(f), n); };
    methods.xLock = [](sqlite3_file* f, int l) { return inner(f)->pMethods->xLock(inner(f), l); };
    methods.xUnlock = [](sqlite3_file* f, int l) { return inner(f)->pMethods->xUnlock(inner(f), l); };
    methods.xCheckReservedLock = [](sqlite3_file* f, int* out) { return inner(f)->pMethods->xCheckReservedLock(inner(f), out); };
    methods.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      // The size hint would grow the file without a write.
      if (full && op == SQLITE_FCNTL_SIZE_HINT) return SQLITE_FULL;
      return inner(f)->pMethods->xFileControl(inner(f), op, arg);
    };
    methods.xSectorSize = [](sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); };
    methods.xDeviceCharacteristics = [](sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); };
    methods.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
      return inner(f)->pMethods->xShmMap(inner(f), page, size, extend, out);
    };
    methods.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) { return inner(f)->pMethods->xShmLock(inner(f), offset, n, flags); };
    methods.xShmBarrier = [](sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); };
    methods.xShmUnmap = [](sqlite3_file* f, int drop) { return inner(f)->pMethods->xShmUnmap(inner(f), drop); };
  }
};

}  // namespace

// In write-ahead mode a write reaches the disk at its commit, which for a statement outside a
// transaction is at its last step. A write whose rows were read at the first step (INSERT ...
// RETURNING) answers the full disk instead of a row that never was stored, however its row is
// read, and the id it would have had is given to the next row that is stored.
TEST(SqliteFullDisk, AWriteThatReturnsRowsAnswersTheFullDiskAndStoresNothing) {
  pellakin::testing::TempDir dir;
  const std::string path = "file:" + (dir.path() / "full.sqlite3").string() + "?vfs=" + FullDisk::install();
  auto opened = Database::open(path, OpenMode::read_write_create, true);
  ASSERT_TRUE(opened) << opened.error().message;
  Database db = std::move(*opened);
  ASSERT_TRUE(db.exec("PRAGMA journal_mode = WAL; CREATE TABLE s (id INTEGER PRIMARY KEY, name TEXT NOT NULL)"));
  ASSERT_TRUE(db.execute("INSERT INTO s (name) VALUES ('kept')"));

  const std::string insert = "INSERT INTO s (name) VALUES (?1) RETURNING id, name";
  using Read = std::function<Result<int64_t>(Database&)>;
  const std::vector<std::pair<std::string, Read>> reads = {
      {"one step of a prepared statement",
       [&](Database& d) -> Result<int64_t> {
         auto st = d.query(insert, "lost");
         if (!st) return std::unexpected(st.error());
         auto row = st->step();
         if (!row) return std::unexpected(row.error());
         return st->int64(0);
       }},
      {"the value helper",
       [](Database& d) -> Result<int64_t> {
         auto v = d.query_value<int64_t>("UPDATE s SET name = 'lost' WHERE id = 1 RETURNING id");
         if (!v) return std::unexpected(v.error());
         return v->value_or(-1);
       }},
      {"a cached statement",
       [&](Database& d) -> Result<int64_t> {
         auto v = cached_value<int64_t>(d, insert, "lost");
         if (!v) return std::unexpected(v.error());
         return v->value_or(-1);
       }},
  };
  for (const auto& [how, read] : reads) {
    SCOPED_TRACE(how);
    FullDisk::full = true;
    auto id = read(db);
    FullDisk::full = false;
    ASSERT_FALSE(id) << "answered row " << *id;
    EXPECT_EQ(id.error().code & 0xff, SQLITE_FULL);
    EXPECT_EQ(id.error().message, "database or disk is full");
    EXPECT_FALSE(db.in_transaction());
  }
  EXPECT_EQ(**db.query_value<int64_t>("SELECT COUNT(*) FROM s WHERE name = 'lost'"), 0);

  // With room again every row a write returns is there, in order, and the next id is the next one.
  auto st = db.query("INSERT INTO s (name) VALUES ('a'), ('b'), ('c') RETURNING id, name");
  ASSERT_TRUE(st);
  std::vector<std::pair<int64_t, std::string>> rows;
  for (auto row = st->step(); row && *row; row = st->step()) {
    EXPECT_EQ(st->column_type(1), SQLITE_TEXT);
    rows.emplace_back(st->int64(0), st->text(1));
  }
  EXPECT_EQ(rows, (std::vector<std::pair<int64_t, std::string>>{{2, "a"}, {3, "b"}, {4, "c"}}));
  st = Statement();
  EXPECT_EQ(**db.query_value<int64_t>("SELECT COUNT(*) FROM s"), 4);
}

}  // namespace pellakin::sqlite
