#include "engine/src/db/background_checkpoints.hpp"

#include "engine/src/db/commit_watch.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/rt/runtime.hpp"

namespace pellakin::db {
namespace {
constexpr int restart_wait_ms = 100;

// The connections whose WAL hook is a BackgroundCheckpoints', with its watch.
struct Watched {
  const sqlite3* connection;
  CommitWatch* watch;
};
std::mutex watched_mutex;
std::vector<Watched> watched;

void watch_connection(const sqlite3* connection, CommitWatch* watch) {
  std::lock_guard lock(watched_mutex);
  std::erase_if(watched, [&](const Watched& w) { return w.connection == connection; });
  if (watch) watched.push_back({connection, watch});
}

void forget_watch(const CommitWatch* watch) {
  std::lock_guard lock(watched_mutex);
  std::erase_if(watched, [&](const Watched& w) { return w.watch == watch; });
}
}  // namespace

CommitWatch* commit_watch_of(const sqlite::Database& db) {
  std::lock_guard lock(watched_mutex);
  for (const auto& w : watched)
    if (w.connection == db.raw()) return w.watch;
  return nullptr;
}

class BackgroundCheckpoints : public std::enable_shared_from_this<BackgroundCheckpoints> {
 public:
  BackgroundCheckpoints(sqlite::Database own, int pages, CheckpointRunner runner)
      : own_(std::move(own)), pages_(pages), runner_(std::move(runner)) {}
  ~BackgroundCheckpoints() { forget_watch(&watch_); }

  // The engine connection's commit hook: asks for a checkpoint once the log is long enough.
  static int on_commit(void* self, sqlite3*, const char*, int pages) {
    auto* me = static_cast<BackgroundCheckpoints*>(self);
    me->watch_.committed();
    if (pages >= me->pages_) me->ask();
    return SQLITE_OK;
  }

  CommitWatch& watch() { return watch_; }

  void stop() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    idle_.wait(lock, [this] { return !running_; });
  }

 private:
  void ask() {
    std::lock_guard lock(mutex_);
    wanted_ = true;
    if (running_ || stopping_) return;
    running_ = true;
    runner_([self = shared_from_this()] { self->run(); });
  }

  // Commits that came during a checkpoint ask for the next one.
  void run() {
    std::unique_lock lock(mutex_);
    while (wanted_ && !stopping_) {
      wanted_ = false;
      lock.unlock();
      // Passive first: the bulk of the copy never waits for the engine connection.
      sqlite3_wal_checkpoint_v2(own_.raw(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      // Then the frames committed meanwhile, with the writers held off for that short tail and
      // the readers let finish, so that the next commit starts the log over. Passive alone
      // never catches up while commits keep coming: the log then grows without end and every
      // commit asks for another checkpoint and its fsyncs. Gives up (as passive) after the
      // connection's busy time-out.
      sqlite3_wal_checkpoint_v2(own_.raw(), "main", SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
      lock.lock();
    }
    running_ = false;
    idle_.notify_all();
  }

  sqlite::Database own_;  // used by the running checkpoint only
  const int pages_;
  const CheckpointRunner runner_;
  std::mutex mutex_;
  std::condition_variable idle_;
  bool wanted_ = false, running_ = false, stopping_ = false;
  CommitWatch watch_;  // counts the engine connection's commits, under its lock
};

Result<std::shared_ptr<BackgroundCheckpoints>> start_background_checkpoints(sqlite::Database& db, int pages,
                                                                           CheckpointRunner runner) {
  // Asked of the engine's connection, which has read the schema already: the second one never
  // needs it, and reading it costs as much as the rest of this call.
  auto mode = db.query_value<std::string>("PRAGMA journal_mode");
  if (!mode) return fail(mode.error().message);
  if (mode->value_or("") != "wal") return fail("the database is not in WAL mode");
  auto own = sqlite::Database::open(db.path(), sqlite::OpenMode::read_write, /*uri_names=*/true);
  if (!own) return fail(own.error().message);
  // How long the tail of a checkpoint waits for the engine's writer and for readers: the
  // writer waits as long for it, so it stays short.
  if (auto r = own->set_busy_timeout(restart_wait_ms); !r) return fail(r.error().message);
  // A read of the file's header opens the log for the second connection, which checkpoints
  // nothing before it has; unlike most statements it does not load the schema.
  auto opened = own->query_value<int64_t>("PRAGMA schema_version");
  if (!opened) return fail(opened.error().message);
  if (!runner) runner = [](std::move_only_function<void()> job) { rt::submit_blocking(std::move(job)); };
  auto checkpoints = std::make_shared<BackgroundCheckpoints>(std::move(*own), pages, std::move(runner));
  sqlite3_wal_hook(db.raw(), &BackgroundCheckpoints::on_commit, checkpoints.get());
  watch_connection(db.raw(), &checkpoints->watch());
  return checkpoints;
}

void stop_background_checkpoints(sqlite::Database& db, const std::shared_ptr<BackgroundCheckpoints>& checkpoints) {
  if (!checkpoints) return;
  sqlite3_wal_autocheckpoint(db.raw(), checkpoint_pages);
  // SQLite's own hook counts nothing.
  watch_connection(db.raw(), nullptr);
  checkpoints->stop();
}

}  // namespace pellakin::db
