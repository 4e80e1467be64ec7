#include "engine/src/db/background_checkpoints.hpp"

#include "engine/src/db/commit_watch.hpp"

#include <fcntl.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fs/fd.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::db {
namespace {
using namespace std::chrono_literals;
using BusyClock = std::chrono::steady_clock;
constexpr int restart_wait_ms = 100;
// How many times the asked-for length the log may reach under steady commits.
constexpr int restart_factor = 4;
// A passive pass slower than this found the disk busy (its syncs queued behind other programs'
// writes): the tail, whose syncs would be as slow, would hold every commit that long. It waits
// for a quicker pass then, unless the log has grown this many times the asked-for length.
constexpr auto busy_disk_pass = 20ms;
constexpr int busy_restart_factor = 64;
// How far ahead of the log's end the pages of the log file are read in, in checkpoint lengths.
constexpr int read_ahead_factor = 4;
// The log file's header, and the header of each frame before its page.
constexpr int64_t log_header_bytes = 32, frame_header_bytes = 24;

// The wait before the next try of a busy connection: SQLite's own handler sleeps 1, 2, 5 ms and
// more, while this process's locks are held for a fraction of that, so each wait overshot the
// lock it waited for by milliseconds. Short at first, then growing up to 10 ms.
std::chrono::microseconds busy_step(int tries) {
  return std::min<std::chrono::microseconds>(50us * (1 << std::min(tries, 8)), 10ms);
}

// A busy handler that gives up once `timeout` has passed since the first try of a lock.
struct BusyWait {
  std::chrono::milliseconds timeout;
  BusyClock::time_point since{};
  // The time left, or zero once it is over; `tries` is SQLite's count for this lock.
  BusyClock::duration left(int tries) {
    auto now = BusyClock::now();
    if (tries == 0) since = now;
    return std::max<BusyClock::duration>(timeout - (now - since), BusyClock::duration::zero());
  }
  static int sleeping(void* self, int tries) {
    auto left = static_cast<BusyWait*>(self)->left(tries);
    if (left == BusyClock::duration::zero()) return 0;
    std::this_thread::sleep_for(std::min<BusyClock::duration>(left, busy_step(tries)));
    return 1;
  }
};

// The connections whose WAL hook is a BackgroundCheckpoints', with its watch.
struct Watched {
  const sqlite3* connection;
  CommitWatch* watch;
};
std::mutex watched_mutex;
std::vector<Watched> watched;
// Moves with every change of `watched` (under watched_mutex).
std::atomic<uint64_t> watched_changes{0};

void watch_connection(const sqlite3* connection, CommitWatch* watch) {
  std::lock_guard lock(watched_mutex);
  std::erase_if(watched, [&](const Watched& w) { return w.connection == connection; });
  if (watch) watched.push_back({connection, watch});
  watched_changes.fetch_add(1, std::memory_order_release);
}

void forget_watch(const CommitWatch* watch) {
  std::lock_guard lock(watched_mutex);
  std::erase_if(watched, [&](const Watched& w) { return w.watch == watch; });
  watched_changes.fetch_add(1, std::memory_order_release);
}
}  // namespace

CommitWatch* commit_watch_of(const sqlite::Database& db) {
  // Asked several times in one call for one connection: the thread's last answer stands while
  // the list has not changed since.
  struct Answer {
    const sqlite3* connection = nullptr;
    CommitWatch* watch = nullptr;
    uint64_t changes = 0;
  };
  thread_local Answer last;
  if (last.connection == db.raw() && last.changes == watched_changes.load(std::memory_order_acquire)) return last.watch;
  std::lock_guard lock(watched_mutex);
  CommitWatch* found = nullptr;
  for (const auto& w : watched)
    if (w.connection == db.raw()) found = w.watch;
  last = Answer{db.raw(), found, watched_changes.load(std::memory_order_relaxed)};
  return found;
}

class BackgroundCheckpoints : public std::enable_shared_from_this<BackgroundCheckpoints> {
 public:
  BackgroundCheckpoints(sqlite::Database own, int pages, CheckpointRunner runner,
                        std::chrono::milliseconds engine_timeout, UniqueFd log_file, int64_t page_bytes)
      : own_(std::move(own)),
        pages_(pages),
        runner_(std::move(runner)),
        log_file_(std::move(log_file)),
        frame_bytes_(page_bytes + frame_header_bytes),
        engine_busy_{engine_timeout} {}
  ~BackgroundCheckpoints() { forget_watch(&watch_); }

  // The engine connection's commit hook: asks for a checkpoint once `pages_` frames have come
  // since the last one copied (the log may be longer: see run).
  static int on_commit(void* self, sqlite3*, const char* name, int pages) {
    auto* me = static_cast<BackgroundCheckpoints*>(self);
    me->watch_.committed(std::string_view(name) == "main");
    std::lock_guard lock(me->mutex_);
    if (pages < me->last_pages_) {  // the log started over
      me->ask_at_ = me->pages_;
      ++me->log_starts_;
    }
    me->last_pages_ = pages;
    if (pages >= me->ask_at_) me->ask_locked();
    return SQLITE_OK;
  }

  // The engine connection's busy handler. While the tail of a checkpoint holds the writers off
  // it wakes as that tail ends: a commit waits for the lock, not for a sleep that outlasts it.
  // Other holders (another process) are waited for in growing steps, within the connection's
  // time-out.
  static int on_busy(void* self, int tries) {
    auto* me = static_cast<BackgroundCheckpoints*>(self);
    auto left = me->engine_busy_.left(tries);
    if (left == BusyClock::duration::zero()) return 0;
    std::unique_lock lock(me->mutex_);
    if (me->holding_writers_) {
      me->tail_done_.wait_for(lock, std::min<BusyClock::duration>(left, 10ms), [me] { return !me->holding_writers_; });
      return 1;
    }
    lock.unlock();
    std::this_thread::sleep_for(std::min<BusyClock::duration>(left, busy_step(tries)));
    return 1;
  }

  // For the checkpoint's own connection, which waits for readers within its short time-out.
  BusyWait& own_busy() { return own_busy_; }

  std::chrono::milliseconds engine_timeout() const { return engine_busy_.timeout; }

  CommitWatch& watch() { return watch_; }
  sqlite3* own_raw() { return own_.raw(); }

  void stop() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    idle_.wait(lock, [this] { return !running_; });
  }

 private:
  void ask_locked() {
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
      uint64_t starts = log_starts_;
      lock.unlock();
      // The log may start over as this pass ends: its first pages are read in while it runs.
      read_ahead(0);
      // Passive: the copy and its fsyncs never hold the engine connection off.
      int log = -1, copied = -1;
      auto pass_start = BusyClock::now();
      int rc = sqlite3_wal_checkpoint_v2(own_.raw(), "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
      bool disk_busy = BusyClock::now() - pass_start > busy_disk_pass;
      // The log starts over at the first commit that finds it all copied, which never comes
      // while commits keep coming. Then, or when a reader kept the copy from reaching the log's
      // end, the rest is copied with the writers held off and the readers let finish, so that
      // the next commit starts the log over. That tail holds a commit for its two fsyncs (and
      // the commit that starts the log over syncs its header), so under steady commits it runs
      // only once the log is `restart_factor` times as long as asked: the log grows that far,
      // and a commit waits for a tail that much more rarely. Gives up (as passive) after the
      // connection's busy time-out.
      bool tail = rc == SQLITE_OK && (copied < log || log >= restart_factor * pages_) &&
                  (!disk_busy || log >= busy_restart_factor * pages_);
      bool starts_over = rc == SQLITE_OK && copied == log;
      if (tail) {
        lock.lock();
        holding_writers_ = true;
        lock.unlock();
        starts_over =
            sqlite3_wal_checkpoint_v2(own_.raw(), "main", SQLITE_CHECKPOINT_RESTART, nullptr, nullptr) == SQLITE_OK;
      }
      // A log that starts over had its first pages asked for as the pass began.
      if (rc == SQLITE_OK && !starts_over) read_ahead(log);
      lock.lock();
      if (tail) {
        holding_writers_ = false;
        tail_done_.notify_all();
      }
      // The next checkpoint once as many frames have come again, unless the log started over.
      if (rc == SQLITE_OK && starts == log_starts_) ask_at_ = std::max(ask_at_, log + pages_);
    }
    running_ = false;
    idle_.notify_all();
  }

  // The commits write their frames over the log file's old pages once it starts over, and a
  // checkpoint reads only the last frame of each page: the kernel may have let the others go,
  // and a commit writing part of a page that is not in memory waits for it to be read back, on
  // a busy disk behind every other program's writes, with the engine's writer lock held. So the
  // pages the next commits will write are read in here, off the commits.
  // Asked in chunks: the kernel reads in no more of one ask than its read-ahead window (often
  // 128 KiB). Pages it holds already cost it a look-up each.
  void read_ahead(int from_frame) {
    if (!log_file_) return;
    constexpr int64_t chunk = 128 * 1024;
    const int64_t start = log_header_bytes + int64_t{from_frame} * frame_bytes_;
    const int64_t end = start + int64_t{read_ahead_factor} * pages_ * frame_bytes_;
    for (int64_t at = start; at < end; at += chunk)
      if (::posix_fadvise(log_file_.get(), at, std::min(chunk, end - at), POSIX_FADV_WILLNEED) != 0) return;
  }

  sqlite::Database own_;  // used by the running checkpoint only
  const int pages_;
  const CheckpointRunner runner_;
  const UniqueFd log_file_;  // the write-ahead log, for the read-ahead only
  const int64_t frame_bytes_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::condition_variable tail_done_;  // the writers let go again
  bool wanted_ = false, running_ = false, stopping_ = false;
  bool holding_writers_ = false;  // while the tail of a checkpoint may hold the write lock
  int ask_at_ = pages_;           // log frames at which a commit asks for a checkpoint
  int last_pages_ = 0;            // log frames after the last commit
  uint64_t log_starts_ = 0;       // times the log started over
  BusyWait own_busy_{std::chrono::milliseconds(restart_wait_ms)};
  BusyWait engine_busy_;  // used under the engine connection's lock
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
  // The engine connection's own time-out, which its busy handler here keeps and the stop gives back.
  auto engine_timeout = db.query_value<int64_t>("PRAGMA busy_timeout");
  if (!engine_timeout) return fail(engine_timeout.error().message);
  // A read of the file's header opens the log for the second connection, which checkpoints
  // nothing before it has; unlike most statements it does not load the schema.
  auto opened = own->query_value<int64_t>("PRAGMA schema_version");
  if (!opened) return fail(opened.error().message);
  auto page_bytes = own->query_value<int64_t>("PRAGMA page_size");
  if (!page_bytes) return fail(page_bytes.error().message);
  // Without it the log's pages are only not read ahead.
  UniqueFd log_file(::open((db.path().native() + "-wal").c_str(), O_RDONLY | O_CLOEXEC));
  if (!runner) runner = [](std::move_only_function<void()> job) { rt::submit_blocking(std::move(job)); };
  auto checkpoints = std::make_shared<BackgroundCheckpoints>(std::move(*own), pages, std::move(runner),
                                                             std::chrono::milliseconds(engine_timeout->value_or(0)),
                                                             std::move(log_file), page_bytes->value_or(4096));
  // How long the tail of a checkpoint waits for the engine's writer and for readers
  // (restart_wait_ms): the writer waits as long for it, so it stays short.
  sqlite3_busy_handler(checkpoints->own_raw(), &BusyWait::sleeping, &checkpoints->own_busy());
  db.set_busy_handler(&BackgroundCheckpoints::on_busy, checkpoints.get());
  sqlite3_wal_hook(db.raw(), &BackgroundCheckpoints::on_commit, checkpoints.get());
  watch_connection(db.raw(), &checkpoints->watch());
  return checkpoints;
}

void stop_background_checkpoints(sqlite::Database& db, const std::shared_ptr<BackgroundCheckpoints>& checkpoints) {
  if (!checkpoints) return;
  sqlite3_wal_autocheckpoint(db.raw(), checkpoint_pages);
  (void)db.set_busy_timeout(static_cast<int>(checkpoints->engine_timeout().count()));
  // SQLite's own hook counts nothing.
  watch_connection(db.raw(), nullptr);
  checkpoints->stop();
}

}  // namespace pellakin::db
