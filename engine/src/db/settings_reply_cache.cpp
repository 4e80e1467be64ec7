#include "engine/src/db/settings_reply_cache.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/sqlite/read_transaction.hpp"
#include "engine/src/db/settings.hpp"

namespace pellakin::db {

namespace {

struct Kept {
  std::string file;
  int64_t generation = 0;
  std::string reply;
};

// One entry per database file; a process opens very few.
constexpr std::size_t kept_files = 8;
std::mutex kept_mutex;
std::vector<Kept> kept;

std::optional<int64_t> generation_of(sqlite::Database& db) {
  auto st = db.cached("SELECT n FROM settings_generation WHERE id = 1");
  if (!st) return std::nullopt;
  auto row = (*st)->step();
  if (!row || !*row) return std::nullopt;
  return (*st)->int64(0);
}

Result<std::string> read_reply(sqlite::Database& db) {
  auto s = read_settings(db);
  if (!s) return fail(sql_error_text(s.error()));
  return settings_reply_json(*s);
}

}  // namespace

Result<std::string> settings_reply_now(sqlite::Database& db) {
  // The generation and the rows from one snapshot, so the copy kept belongs to its number.
  sqlite::ReadTransaction snapshot(db);
  std::string file = db.path().string();
  // Inside a write not yet committed, the number may yet roll back to one that other rows get.
  bool writing = sqlite3_txn_state(db.raw(), "main") == SQLITE_TXN_WRITE;
  auto generation = file.empty() || writing ? std::nullopt : generation_of(db);
  if (!generation) return read_reply(db);
  {
    std::lock_guard lock(kept_mutex);
    auto at = std::find_if(kept.begin(), kept.end(), [&](const Kept& k) { return k.file == file; });
    if (at != kept.end() && at->generation == *generation) return at->reply;
  }
  auto reply = read_reply(db);
  if (!reply) return reply;
  std::lock_guard lock(kept_mutex);
  auto at = std::find_if(kept.begin(), kept.end(), [&](const Kept& k) { return k.file == file; });
  if (at == kept.end()) {
    if (kept.size() >= kept_files) kept.erase(kept.begin());
    kept.push_back(Kept{std::move(file), 0, {}});
    at = kept.end() - 1;
  }
  at->generation = *generation;
  at->reply = *reply;
  return reply;
}

}  // namespace pellakin::db
