#include "base/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <cctype>

namespace pellakin::sqlite {
namespace {

// SQLite compiles a kept statement again by itself when it next steps after a schema change,
// but its columns (count, names) read before that step are the old ones. So every kept statement
// is let go after this connection changes its schema: at once for exec, and, for a statement
// given out by prepare, at every prepare until its holder has dropped it.
bool is_schema_word(std::string_view word) {
  auto same = [&](std::string_view w) {
    if (word.size() != w.size()) return false;
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (std::toupper(static_cast<unsigned char>(word[i])) != w[i]) return false;
    }
    return true;
  };
  return same("CREATE") || same("ALTER") || same("DROP");
}

// The first word of the statement, past white space and comments.
bool starts_schema_change(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    const unsigned char c = static_cast<unsigned char>(sql[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      i = sql.find('\n', i);
      if (i == std::string_view::npos) return false;
    } else if (sql.substr(i, 2) == "/*") {
      i = sql.find("*/", i + 2);
      if (i == std::string_view::npos) return false;
      i += 2;
    } else {
      break;
    }
  }
  std::size_t end = i;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
  return is_schema_word(sql.substr(i, end - i));
}

// Any of the words anywhere (exec runs several statements): a false alarm only costs compiles.
bool mentions_schema_change(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    while (i < sql.size() && !std::isalpha(static_cast<unsigned char>(sql[i]))) ++i;
    std::size_t end = i;
    while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
    if (is_schema_word(sql.substr(i, end - i))) return true;
    i = end;
  }
  return false;
}

Error error_of(sqlite3* db, int rc) {
  if (db) return Error{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
  return Error{rc, sqlite3_errstr(rc)};
}

// A compiled statement, or none for a text of only white space and comments.
Result<sqlite3_stmt*> compile(sqlite3* db, std::string_view sql, unsigned flags) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &st, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db, rc));
  return st;
}

Result<void> check(sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(error_of(db, rc));
}

}  // namespace


Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)),
      db_(o.db_),
      owned_(o.owned_),
      slot_(std::move(o.slot_)),
      returned_(std::exchange(o.returned_, {})),
      returned_row_(o.returned_row_),
      has_returned_(std::exchange(o.has_returned_, false)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    stmt_ = std::exchange(o.stmt_, nullptr);
    db_ = o.db_;
    owned_ = o.owned_;
    slot_ = std::move(o.slot_);
    returned_ = std::exchange(o.returned_, {});
    returned_row_ = o.returned_row_;
    has_returned_ = std::exchange(o.has_returned_, false);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::drop_returned_rows() {
  for (sqlite3_value* v : returned_) sqlite3_value_free(v);
  returned_.clear();
  returned_row_ = 0;
  has_returned_ = false;
}

sqlite3_value* Statement::returned(int col) const {
  if (!has_returned_) return nullptr;
  return returned_[returned_row_ * static_cast<std::size_t>(sqlite3_column_count(stmt_)) + static_cast<std::size_t>(col)];
}

void Statement::release() {
  drop_returned_rows();
  if (slot_) {
    if (slot_->detached) {
      sqlite3_finalize(stmt_);
    } else {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
      slot_->in_use = false;
    }
    slot_.reset();
  } else if (owned_) {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

Result<void> Statement::bind(int i, std::nullptr_t) { return check(db_, sqlite3_bind_null(stmt_, i)); }
Result<void> Statement::bind(int i, int64_t v) { return check(db_, sqlite3_bind_int64(stmt_, i, v)); }
Result<void> Statement::bind(int i, double v) { return check(db_, sqlite3_bind_double(stmt_, i, v)); }
Result<void> Statement::bind(int i, std::string_view v) {
  return check(db_, sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Result<void> Statement::bind_unowned(int i, std::string_view v) {
  return check(db_, sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8));
}
Result<void> Statement::bind(int i, const Blob& v) {
  return check(db_, sqlite3_bind_blob64(stmt_, i, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT));
}

Result<bool> Statement::step() {
  if (has_returned_) {
    const std::size_t rows = returned_.size() / static_cast<std::size_t>(sqlite3_column_count(stmt_));
    if (returned_row_ + 1 < rows) {
      ++returned_row_;
      return true;
    }
    // Past the last row: the statement has already run to its end.
    drop_returned_rows();
    return false;
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    if (!sqlite3_stmt_readonly(stmt_)) return keep_returned_rows();
    return true;
  }
  if (rc == SQLITE_DONE) return false;
  Error e = error_of(db_, rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

// A writing statement commits (outside a transaction) only when it is stepped to its end, and a
// reset before that commits too but says nothing of a failure: so its rows are copied and the
// statement is stepped to its end here, and an error of any step is the error of the first.
Result<bool> Statement::keep_returned_rows() {
  const int width = sqlite3_column_count(stmt_);
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) {
    for (int col = 0; col < width; ++col) {
      sqlite3_value* copy = sqlite3_value_dup(sqlite3_column_value(stmt_, col));
      if (!copy) {
        drop_returned_rows();
        sqlite3_reset(stmt_);
        return std::unexpected(Error{SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM)});
      }
      returned_.push_back(copy);
    }
    rc = sqlite3_step(stmt_);
  }
  if (rc != SQLITE_DONE) {
    Error e = error_of(db_, rc);
    drop_returned_rows();
    sqlite3_reset(stmt_);
    return std::unexpected(std::move(e));
  }
  has_returned_ = true;
  returned_row_ = 0;
  return true;
}

Result<int> Statement::run() {
  while (true) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
  }
  return sqlite3_changes(db_);
}

void Statement::reset() {
  drop_returned_rows();
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int col) const { return sqlite3_column_name(stmt_, col); }

int Statement::column_type(int col) const {
  if (sqlite3_value* v = returned(col)) return sqlite3_value_type(v);
  return sqlite3_column_type(stmt_, col);
}

bool Statement::is_null(int col) const { return column_type(col) == SQLITE_NULL; }

int64_t Statement::int64(int col) const {
  if (sqlite3_value* v = returned(col)) return sqlite3_value_int64(v);
  return sqlite3_column_int64(stmt_, col);
}

double Statement::real(int col) const {
  if (sqlite3_value* v = returned(col)) return sqlite3_value_double(v);
  return sqlite3_column_double(stmt_, col);
}

std::string Statement::text(int col) const {
  if (sqlite3_value* v = returned(col)) {
    auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_value_bytes(v))) : std::string();
  }
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string Statement::blob(int col) const {
  if (sqlite3_value* v = returned(col)) {
    auto* p = static_cast<const char*>(sqlite3_value_blob(v));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_value_bytes(v))) : std::string();
  }
  auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  if (!p) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<int64_t> Statement::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}
std::optional<double> Statement::opt_real(int col) const {
  if (is_null(col)) return std::nullopt;
  return real(col);
}
std::optional<std::string> Statement::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

CachedStatement::~CachedStatement() {
  if (s_) s_->reset();
  if (holds_) --*holds_;
}

// SQLite counts every allocation under one process-wide mutex unless told not to before its
// first use; we never read those counts, and with several connections busy at once (the socket's
// and the web server's readers) that mutex serialised them all.
namespace {
void configure_sqlite_once() {
  static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)configured;
}
}  // namespace

Result<Database> Database::open(const std::filesystem::path& path, OpenMode mode, bool uri_names) {
  configure_sqlite_once();
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (uri_names) flags |= SQLITE_OPEN_URI;
  switch (mode) {
    case OpenMode::read_write_create: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case OpenMode::read_write: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::read_only: flags |= SQLITE_OPEN_READONLY; break;
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = error_of(raw, rc);
    sqlite3_close_v2(raw);
    return std::unexpected(std::move(e));
  }
  Database db;
  db.db_ = raw;
  db.path_ = path;
  return db;
}

Result<Database> Database::open_memory() { return open(":memory:"); }

// Moving the list keeps its nodes, so the map's iterators and keys stay valid.
Database::Database(Database&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      path_(std::move(o.path_)),
      lru_(std::move(o.lru_)),
      cache_(std::move(o.cache_)),
      cache_capacity_(o.cache_capacity_),
      recent_lru_(std::move(o.recent_lru_)),
      recent_(std::move(o.recent_)),
      schema_statements_(std::move(o.schema_statements_)),
      control_(std::exchange(o.control_, {})),
      busy_ms_(o.busy_ms_),
      busy_handler_(o.busy_handler_),
      busy_arg_(o.busy_arg_) {
  o.clear_cache();
}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    clear_cache();
    sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    path_ = std::move(o.path_);
    lru_ = std::move(o.lru_);
    cache_ = std::move(o.cache_);
    cache_capacity_ = o.cache_capacity_;
    recent_lru_ = std::move(o.recent_lru_);
    recent_ = std::move(o.recent_);
    schema_statements_ = std::move(o.schema_statements_);
    control_ = std::exchange(o.control_, {});
    busy_ms_ = o.busy_ms_;
    busy_handler_ = o.busy_handler_;
    busy_arg_ = o.busy_arg_;
    o.clear_cache();
  }
  return *this;
}

// The statements are finalized before the connection is closed.
Database::~Database() {
  clear_cache();
  sqlite3_close_v2(db_);
}

void Database::clear_cache() {
  for (sqlite3_stmt*& st : control_) sqlite3_finalize(std::exchange(st, nullptr));
  hints_.fill({});
  cache_.clear();
  lru_.clear();
  drop_all_recent();
}

void Database::drop_all_recent() {
  while (!recent_lru_.empty()) drop_recent(std::prev(recent_lru_.end()));
}

// True when a schema change of this connection may have happened since the last call; forgets
// the statements whose holders have let them go.
bool Database::schema_may_have_changed() {
  if (schema_statements_.empty()) return false;
  std::erase_if(schema_statements_, [](const auto& slot) { return slot.expired(); });
  return true;
}

// A statement still held is finalized by its holder when it lets it go.
void Database::drop_recent(std::list<RecentEntry>::iterator it) {
  if (it->slot->in_use) it->slot->detached = true;
  else sqlite3_finalize(it->slot->stmt);
  recent_.erase(it->sql);
  recent_lru_.erase(it);
}

Result<void> Database::exec(std::string_view sql) {
  std::string owned(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, &message);
  std::optional<Error> e;
  if (rc != SQLITE_OK) e = Error{sqlite3_extended_errcode(db_), message ? message : sqlite3_errstr(rc)};
  sqlite3_free(message);
  if (mentions_schema_change(sql)) drop_all_recent();
  if (!e) return {};
  return std::unexpected(std::move(*e));
}

Result<Statement> Database::prepare_fresh(std::string_view sql) {
  auto st = compile(db_, sql, 0);
  if (!st) return std::unexpected(st.error());
  return Statement(*st, db_, true);
}

// SQLite compiles a kept statement again by itself when the schema changed since.
Result<Statement> Database::prepare(std::string_view sql) {
  if (schema_may_have_changed()) drop_all_recent();
  const bool schema_change = starts_schema_change(sql);
  if (schema_change) drop_all_recent();
  if (!schema_change) {
    if (auto it = recent_.find(sql); it != recent_.end()) {
      auto entry = it->second;
      if (entry->slot->in_use) return prepare_fresh(sql);
      if (entry != recent_lru_.begin()) recent_lru_.splice(recent_lru_.begin(), recent_lru_, entry);
      entry->slot->in_use = true;
      return Statement(entry->slot, db_);
    }
  }
  auto st = compile(db_, sql, schema_change ? 0 : SQLITE_PREPARE_PERSISTENT);
  if (!st) return std::unexpected(st.error());
  if (!*st) return Statement(*st, db_, true);  // only white space or comments
  auto slot = std::make_shared<detail::StatementSlot>();
  slot->stmt = *st;
  slot->in_use = true;
  if (schema_change) {
    // Never kept: finalized by its holder, whose letting go the next prepares see.
    slot->detached = true;
    schema_statements_.push_back(slot);
    return Statement(std::move(slot), db_);
  }
  recent_lru_.push_front(RecentEntry{std::string(sql), slot});
  recent_.emplace(recent_lru_.front().sql, recent_lru_.begin());
  while (recent_lru_.size() > kRecentCapacity) drop_recent(std::prev(recent_lru_.end()));
  return Statement(std::move(slot), db_);
}

Database::CacheHint& Database::hint_for(std::string_view sql) {
  auto address = reinterpret_cast<std::uintptr_t>(sql.data());
  return hints_[((address >> 4) ^ (address >> 9) ^ sql.size()) % hints_.size()];
}

Result<CachedStatement> Database::cached(std::string_view sql) {
  CacheHint& hint = hint_for(sql);
  if (hint.sql == sql.data() && hint.entry->sql == sql) {
    if (hint.entry != lru_.begin()) lru_.splice(lru_.begin(), lru_, hint.entry);
    return CachedStatement(lru_.front().statement.get(), &lru_.front().holds);
  }
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    if (it->second != lru_.begin()) lru_.splice(lru_.begin(), lru_, it->second);
    hint = CacheHint{sql.data(), lru_.begin()};
    return CachedStatement(lru_.front().statement.get(), &lru_.front().holds);
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  lru_.push_front(CacheEntry{std::string(sql), std::unique_ptr<Statement>(new Statement(st, db_, true))});
  cache_.emplace(lru_.front().sql, lru_.begin());
  evict_over_capacity();
  hint = CacheHint{sql.data(), lru_.begin()};
  return CachedStatement(lru_.front().statement.get(), &lru_.front().holds);
}

void Database::set_statement_cache_capacity(std::size_t capacity) {
  cache_capacity_ = capacity;
  evict_over_capacity();
}

// A statement in use stays: the cache may then hold more than its capacity for a while.
void Database::evict_over_capacity() {
  if (cache_capacity_ == 0 || lru_.size() <= cache_capacity_) return;
  // The newest entry is the one being handed out.
  const auto newest = lru_.begin();
  auto it = lru_.end();
  while (lru_.size() > cache_capacity_) {
    --it;
    if (it == newest) break;
    if (it->holds > 0) continue;
    hints_.fill({});
    cache_.erase(it->sql);
    it = lru_.erase(it);
  }
}

// An option can change how SQL compiles: statements kept from before are prepared again.
Result<void> Database::configure(int option, int value) {
  int now = 0;
  auto r = check(db_, sqlite3_db_config(db_, option, value, &now));
  drop_all_recent();
  return r;
}

bool Error::busy() const { return (code & 0xff) == SQLITE_BUSY; }

Result<void> Database::set_busy_timeout(int ms) {
  busy_ms_ = ms;
  busy_handler_ = nullptr;
  busy_arg_ = nullptr;
  return check(db_, sqlite3_busy_timeout(db_, ms));
}

void Database::set_busy_handler(int (*handler)(void*, int), void* arg) {
  busy_handler_ = handler;
  busy_arg_ = arg;
  busy_ms_ = 0;
  sqlite3_busy_handler(db_, handler, arg);
}

void Database::restore_busy_handler() {
  if (busy_handler_) sqlite3_busy_handler(db_, busy_handler_, busy_arg_);
  else sqlite3_busy_timeout(db_, busy_ms_);
}

int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Database::changes() const { return sqlite3_changes(db_); }
bool Database::in_transaction() const { return !sqlite3_get_autocommit(db_); }

bool Database::reading() const { return sqlite3_txn_state(db_, "main") >= SQLITE_TXN_READ; }

// No schema name is the main file, without the lookup of its name.
std::optional<uint32_t> Database::file_version() const {
  unsigned int version = 0;
  if (sqlite3_file_control(db_, nullptr, SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) return std::nullopt;
  return version;
}

Error Database::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

// Every write begins and ends a transaction: these statements are prepared once per connection.

Result<void> Database::run_control(Control which) {
  static constexpr const char* texts[] = {"BEGIN IMMEDIATE", "COMMIT", "ROLLBACK"};
  sqlite3_stmt*& st = control_[static_cast<std::size_t>(which)];
  if (!st) {
    int rc = sqlite3_prepare_v3(db_, texts[static_cast<std::size_t>(which)], -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  }
  int rc = sqlite3_step(st);
  if (rc == SQLITE_DONE) {
    sqlite3_reset(st);
    return {};
  }
  Error e = error_of(db_, rc);
  sqlite3_reset(st);
  return std::unexpected(std::move(e));
}

Result<Transaction> Transaction::immediate(Database& db) {
  if (auto r = db.run_control(Database::Control::begin_immediate); !r) return std::unexpected(r.error());
  return Transaction(&db);
}

Result<Transaction> Transaction::immediate_at_once(Database& db) {
  sqlite3_busy_handler(db.raw(), nullptr, nullptr);
  auto r = db.run_control(Database::Control::begin_immediate);
  db.restore_busy_handler();
  if (!r) return std::unexpected(r.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_ && db_->in_transaction()) (void)db_->run_control(Database::Control::rollback);
}

Result<void> Transaction::commit() {
  auto r = db_->run_control(Database::Control::commit);
  if (r) db_ = nullptr;
  return r;
}

}  // namespace pellakin::sqlite
