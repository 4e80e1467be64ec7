#pragma once
// The audit log of paired devices: one row per refusal, finished command, pairing attempt and
// download, kept to about the last 10,000 rows.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite/sqlite.hpp"

namespace pellakin::remote {

inline constexpr std::size_t audit_keep_rows = 10000;
// How long a commit of audit rows is tried again while another process holds the SQLite writer
// past the busy time-out (a backup, a tool writing the database): beyond an ordinary write, so
// no row is lost to one, and short enough that a device whose row could not go in is told to
// try again instead of waiting as long as the other writer holds on.
inline constexpr std::chrono::seconds audit_writer_wait{5};

// With the database lock held by the caller. Errors are dropped: auditing never fails a request.
// Returns whether the row went in, for a caller that commits it itself.
bool write_remote_audit(sqlite::Database& db, std::string_view device_id, std::string_view cmd, std::string_view outcome);

struct AuditRow {
  std::string device_id;
  std::string cmd;
  std::string outcome;
};

// Audit rows of calls that finish at the same time, committed together: each caller hears only
// once the commit holding its row is done, so a reply still follows its row. A commit that met
// another process's writer is tried again, for up to audit_writer_wait, until every caller of its
// rows has given up hope. While one commit runs, the rows queued meanwhile wait for the next,
// which the first waiting caller of `write` makes, else a committer on the blocking pool: the
// callers of `write_then` (a connection's strand) never wait, and one committer carries every
// row queued while it runs, so many connections cost a wake-up a commit, not one a call. A commit
// tells only the callers whose rows it held and that next committer, each once the lock is let
// go: a caller woken under it woke only to wait for the lock.
class AuditCommits {
 public:
  // Commits the rows it is given in one transaction (the caller's database lock taken inside);
  // false when another process held the writer and nothing was written.
  using Commit = std::function<bool(const std::vector<AuditRow>&)>;
  // Told whether the row went in, on the thread that committed it.
  using Done = std::move_only_function<void(bool written)>;
  // Blocks until `row` is committed, or the commit carrying it gave up on another process's
  // writer (false). The caller must hold no database lock: another caller's commit may be the one
  // that carries it.
  // `hopeless`, when given, says that the caller has given up hope (the writer is known held and
  // another call tries it): a commit whose callers all have ends its tries at once.
  bool write(AuditRow row, const Commit& commit, const std::function<bool()>& hopeless = {});
  // As write, without waiting: `done` hears the outcome once the commit carrying `row` is over.
  // `hopeless` is asked until then, from the committing thread.
  void write_then(AuditRow row, Commit commit, std::function<bool()> hopeless, Done done);
  // Whether no row waits and none is being committed: a row committed elsewhere now would have
  // had no other to share its commit with. A hint only, stale as soon as it is read.
  bool idle();
  // The commits tried again since the start because another process held the writer.
  int writer_waits() const { return writer_waits_.load(std::memory_order_relaxed); }

 private:
  // What a waiting caller of `write` is told. Its promise is held by whoever tells it, so the
  // caller may return as soon as it hears, while the telling still finishes.
  enum class Told { written, not_written, commit_next };
  // A caller whose row is queued: one of `write` (its promise) or of `write_then` (`done`).
  struct Waiter {
    std::function<bool()> hopeless;
    std::optional<std::promise<Told>> told;
    Done done;
    bool blocks() const { return told.has_value(); }
  };
  // Commits every queued row with `commit` until none is left or, when `hand_over`, until the
  // first batch is done: then the next batch goes to a caller of `write` waiting, else to the
  // pool. `lock` is held on entry and let go on return.
  bool commit_queued(std::unique_lock<std::mutex>& lock, const Commit& commit, const std::function<bool()>* own,
                     bool hand_over);
  // Starts a committer on the blocking pool for the rows queued; `lock` held.
  void commit_on_pool(const Commit& commit);

  std::mutex mutex_;
  std::vector<AuditRow> queued_;
  std::vector<Waiter> waiting_;  // the callers of queued_ but its committer, in order
  bool committing_ = false;
  std::atomic<int> writer_waits_{0};
};

// Another program holding the database's writer, as the calls found it. Until one call gives up
// on it, every call goes its way; from then until a write goes in, one call at a time tries the
// writer again and every other call that needs it (each does, for its audit row) is told busy at
// once: otherwise each waited its turn behind the database lock, as long as the last one, and a
// burst of calls waited many times their own wait.
class WriterGate {
 public:
  // A call's leave to try the writer, held for the call's whole length.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)), ok_(other.ok_) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_) gate_->probing_.store(false, std::memory_order_release);
    }
    explicit operator bool() const { return ok_; }
    // Whether this call is the one trying the writer again.
    bool probes() const { return gate_ != nullptr; }

   private:
    friend class WriterGate;
    Pass(WriterGate* probing, bool ok) : gate_(probing), ok_(ok) {}
    WriterGate* gate_ = nullptr;
    bool ok_ = true;
  };

  // Leave for a call now: always while the writer is not known held; then for one call at a time.
  Pass enter();
  // Whether a call other than the one trying it again should be told busy now.
  bool refuses(const Pass& pass) const { return held() && !pass.probes(); }
  bool held() const { return held_.load(std::memory_order_acquire); }
  void gave_up() { held_.store(true, std::memory_order_release); }
  void wrote() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> probing_{false};
};

// The rows in one transaction on the writing connection, under the caller's database lock.
// False when another process held the writer past the busy time-out: nothing was written, and
// a try after it writes them all; true when they went in or failed for any other reason.
bool write_remote_audits(sqlite::Database& db, const std::vector<AuditRow>& rows);

}  // namespace pellakin::remote
