#include "engine/src/core/read_connections.hpp"

#include <string_view>

namespace pellakin::core {

namespace {

// As many as the calls of a busy remote server read at once (the blocking pool grows a thread
// per waiting job): a connection dropped for want of room is reopened by the next burst, and a
// new connection parses the whole schema on its first statement, which under 64 connections
// cost more CPU than the calls themselves.
constexpr std::size_t kept_idle_readers = 64;

bool names_a_file(const std::filesystem::path& path) {
  std::string_view text = path.native();
  return !text.empty() && text != ":memory:" && text.find("mode=memory") == std::string_view::npos;
}

}  // namespace

ReadConnections::Lease ReadConnections::take(const std::filesystem::path& path) {
  if (unavailable_.load(std::memory_order_relaxed)) return {};
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto db = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(db));
    }
  }
  if (!names_a_file(path)) {
    unavailable_ = true;
    return {};
  }
  auto opened = sqlite::Database::open(path, sqlite::OpenMode::read_only, /*uri_names=*/true);
  if (!opened || !opened->set_busy_timeout(5000)) {
    unavailable_ = true;
    return {};
  }
  auto db = std::make_unique<sqlite::Database>(std::move(*opened));
  if (on_open) on_open(*db);
  return Lease(this, std::move(db));
}

void ReadConnections::give_back(std::unique_ptr<sqlite::Database> db) {
  // A connection left inside a transaction would pin an old snapshot: it is dropped instead.
  if (db->in_transaction()) return;
  std::lock_guard lock(mutex_);
  if (idle_.size() < kept_idle_readers) idle_.push_back(std::move(db));
}

}  // namespace pellakin::core
