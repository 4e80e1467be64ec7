#pragma once
// A thin RAII layer over the SQLite C API: connection, prepared statement, typed reads,
// BEGIN IMMEDIATE transactions. Errors keep SQLite's code until they become text.
#include <array>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace pellakin::sqlite {

struct Error {
  int code = 0;  // extended result code
  std::string message;
  // Becomes the user's text where a Result<T> with a text error is expected.
  operator std::string() const { return message; }
  // Another connection (of this process or another) held the lock past the busy wait.
  bool busy() const;
};

template <class T>
using Result = std::expected<T, Error>;

namespace detail {
// A statement kept by the connection between uses. `in_use` while a Statement holds it;
// `detached` once the connection let it go while held, so that holder finalizes it.
struct StatementSlot {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
  bool detached = false;
};
}  // namespace detail

struct Blob {
  std::string bytes;
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  ~Statement();

  // Parameters are numbered from 1, as in SQL ("?1").
  Result<void> bind(int index, std::nullptr_t);
  Result<void> bind(int index, int64_t value);
  Result<void> bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Result<void> bind(int index, bool value) { return bind(index, static_cast<int64_t>(value ? 1 : 0)); }
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::string_view value);
  Result<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Result<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Result<void> bind(int index, const Blob& value);
  // As bind, without SQLite's own copy of the text: `value` must outlive the statement's steps
  // until it is reset and unbound (as a CachedStatement is where it goes out of scope).
  Result<void> bind_unowned(int index, std::string_view value);
  template <class T>
  Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }
  template <class... A>
  Result<void> bind_all(const A&... args) {
    int i = 0;
    Result<void> r;
    ((r ? void(r = bind(++i, args)) : void()), ...);
    return r;
  }

  // One step: true when a row is ready, false when the statement is done. A statement that
  // writes (INSERT/UPDATE/DELETE ... RETURNING) is stepped to its end at its first row and its
  // rows kept, so that its commit, or the failure of it, is known before any row is read: a row
  // of a write that did not happen is never handed out.
  Result<bool> step();
  // Steps to the end; the number of rows changed.
  Result<int> run();
  void reset();

  int column_count() const;
  std::string column_name(int col) const;
  // The current row's storage type of the column (SQLITE_INTEGER ... SQLITE_NULL).
  int column_type(int col) const;
  bool is_null(int col) const;
  int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  std::string blob(int col) const;
  std::optional<int64_t> opt_int64(int col) const;
  std::optional<double> opt_real(int col) const;
  std::optional<std::string> opt_text(int col) const;

  template <class T>
  T get(int col) const {
    if constexpr (std::is_same_v<T, int64_t>) return int64(col);
    else if constexpr (std::is_same_v<T, int>) return static_cast<int>(int64(col));
    else if constexpr (std::is_same_v<T, bool>) return int64(col) != 0;
    else if constexpr (std::is_same_v<T, double>) return real(col);
    else if constexpr (std::is_same_v<T, std::string>) return text(col);
    else if constexpr (std::is_same_v<T, std::optional<int64_t>>) return opt_int64(col);
    else if constexpr (std::is_same_v<T, std::optional<double>>) return opt_real(col);
    else if constexpr (std::is_same_v<T, std::optional<std::string>>) return opt_text(col);
    else static_assert(sizeof(T) == 0, "unsupported column type");
  }

  // For statement-level calls; a row's columns are read through the functions above.
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, sqlite3* db, bool owned) : stmt_(stmt), db_(db), owned_(owned) {}
  Statement(std::shared_ptr<detail::StatementSlot> slot, sqlite3* db)
      : stmt_(slot->stmt), db_(db), owned_(false), slot_(std::move(slot)) {}
  void release();
  Result<bool> keep_returned_rows();
  void drop_returned_rows();
  // The current kept row's column, or null when the rows are read from the statement itself.
  sqlite3_value* returned(int col) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  bool owned_ = true;
  // Set when the statement came from the connection's recent statements: given back, reset and
  // unbound, when this is dropped.
  std::shared_ptr<detail::StatementSlot> slot_;
  // A write's rows, copied row after row (each `column_count()` wide), and the one now read.
  std::vector<sqlite3_value*> returned_;
  std::size_t returned_row_ = 0;
  bool has_returned_ = false;
};

// A statement from the connection's cache; reset and unbound when it goes out of scope. While
// it is held the cache never evicts it.
class CachedStatement {
 public:
  explicit CachedStatement(Statement* s, int* holds = nullptr) : s_(s), holds_(holds) {
    if (holds_) ++*holds_;
  }
  CachedStatement(CachedStatement&& o) noexcept
      : s_(std::exchange(o.s_, nullptr)), holds_(std::exchange(o.holds_, nullptr)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement();
  Statement* operator->() const { return s_; }
  Statement& operator*() const { return *s_; }

 private:
  Statement* s_;
  int* holds_;
};

enum class OpenMode { read_write_create, read_write, read_only };

class Database {
 public:
  // `uri_names` lets a "file:" path carry SQLite URI parameters.
  static Result<Database> open(const std::filesystem::path& path, OpenMode mode = OpenMode::read_write_create,
                               bool uri_names = false);
  static Result<Database> open_memory();

  Database() = default;
  Database(Database&& o) noexcept;
  Database& operator=(Database&& o) noexcept;
  ~Database();

  // Runs one or more statements without results.
  Result<void> exec(std::string_view sql);
  // The statement is kept among the connection's most recently prepared ones and reused by the
  // next prepare of the same text once the holder dropped it (reset and unbound); a text still
  // in use is prepared afresh, so one statement is never in use twice at once.
  Result<Statement> prepare(std::string_view sql);
  // test counter
  std::size_t recent_statement_count() const { return recent_lru_.size(); }
  // Prepared once per connection and reused (hot statements).
  Result<CachedStatement> cached(std::string_view sql);
  // At most `capacity` cached statements, the least recently used one finalized first (a
  // statement still held is skipped); 0, the default, keeps every statement.
  void set_statement_cache_capacity(std::size_t capacity);
  // test counter
  std::size_t cached_statement_count() const { return lru_.size(); }
  // sqlite3_db_config with an integer option (SQLITE_DBCONFIG_DEFENSIVE and the like).
  Result<void> configure(int option, int value);
  // SQLite's busy handler is set only through these two, so that a BEGIN can go without it
  // (Transaction::immediate_at_once) and have it back.
  Result<void> set_busy_timeout(int ms);
  void set_busy_handler(int (*handler)(void*, int), void* arg);

  template <class... A>
  Result<Statement> query(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return st;
    if (auto b = st->bind_all(args...); !b) return std::unexpected(b.error());
    return st;
  }
  // Runs one statement to its end; the number of rows changed.
  template <class... A>
  Result<int> execute(std::string_view sql, const A&... args) {
    auto st = query(sql, args...);
    if (!st) return std::unexpected(st.error());
    return st->run();
  }
  // The first column of the first row, or nothing when there is no row.
  template <class T, class... A>
  Result<std::optional<T>> query_value(std::string_view sql, const A&... args) {
    auto st = query(sql, args...);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<T>();
    return std::optional<T>(st->template get<T>(0));
  }

  int64_t last_insert_rowid() const;
  int changes() const;
  bool in_transaction() const;
  // Whether a read (or write) transaction of the main file is open, not only begun.
  bool reading() const;
  // SQLite's count of the changes to the main file this connection has seen, its own commits
  // included (PRAGMA data_version leaves those out). It moves only as a read transaction starts
  // (when another connection committed since) and as a commit of this one ends; read outside a
  // read transaction, it may not show another connection's latest commit yet.
  std::optional<uint32_t> file_version() const;
  Error last_error() const;
  sqlite3* raw() const { return db_; }
  const std::filesystem::path& path() const { return path_; }

  // BEGIN IMMEDIATE, COMMIT and ROLLBACK, for Transaction: kept apart from the cache, as they
  // take no parameters and run on every write.
  enum class Control { begin_immediate, commit, rollback };
  Result<void> run_control(Control which);

 private:
  struct CacheEntry {
    std::string sql;
    std::unique_ptr<Statement> statement;
    int holds = 0;  // CachedStatements alive
  };
  struct RecentEntry {
    std::string sql;
    std::shared_ptr<detail::StatementSlot> slot;
  };
  // Enough for every statement of a turn or request; texts built from data only churn it.
  static constexpr std::size_t kRecentCapacity = 64;
  Result<Statement> prepare_fresh(std::string_view sql);
  void drop_recent(std::list<RecentEntry>::iterator it);
  void drop_all_recent();
  bool schema_may_have_changed();
  void evict_over_capacity();
  void clear_cache();
  void restore_busy_handler();

  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  // Most recently used first; the map finds an entry by its SQL text.
  std::list<CacheEntry> lru_;
  std::map<std::string_view, std::list<CacheEntry>::iterator, std::less<>> cache_;
  // Where a text was last found, by the text's address: most are literals, found again there
  // with one comparison of the text instead of the map's several. Forgotten whenever an entry
  // goes.
  struct CacheHint {
    const char* sql = nullptr;
    std::list<CacheEntry>::iterator entry;
  };
  std::array<CacheHint, 16> hints_{};
  CacheHint& hint_for(std::string_view sql);
  std::size_t cache_capacity_ = 0;
  std::list<RecentEntry> recent_lru_;
  std::map<std::string_view, std::list<RecentEntry>::iterator, std::less<>> recent_;
  // Schema-changing statements given out by prepare and maybe not run yet.
  std::vector<std::weak_ptr<detail::StatementSlot>> schema_statements_;
  std::array<sqlite3_stmt*, 3> control_{};
  int busy_ms_ = 0;
  int (*busy_handler_)(void*, int) = nullptr;  // in place of busy_ms_ when set
  void* busy_arg_ = nullptr;
  friend class Transaction;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back when dropped uncommitted.
class Transaction {
 public:
  static Result<Transaction> immediate(Database& db);
  // As immediate, but refused at once while another connection holds the writer, not after the
  // busy wait: for a thread that other work waits behind.
  static Result<Transaction> immediate_at_once(Database& db);
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();
  Database& db() const { return *db_; }

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

}  // namespace pellakin::sqlite
