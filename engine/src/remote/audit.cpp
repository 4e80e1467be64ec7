#include "engine/src/remote/audit.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include "base/core/clock.hpp"
#include "base/rt/runtime.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::remote {

bool write_remote_audit(sqlite::Database& db, std::string_view device_id, std::string_view cmd, std::string_view outcome) {
  std::size_t pos = 0;
  for (int i = 0; i < 80 && pos < cmd.size(); ++i) text::next_code_point(cmd, pos);
  {
    auto st = db.cached("INSERT INTO remote_audit (ts, device_id, cmd, outcome) VALUES (?1, ?2, ?3, ?4)");
    // The texts outlive the statement's run, which the cached statement unbinds as it ends.
    if (!st || !(*st)->bind(1, now_unix_ms()) || !(*st)->bind_unowned(2, device_id) ||
        !(*st)->bind_unowned(3, cmd.substr(0, pos)) || !(*st)->bind_unowned(4, outcome) || !(*st)->run())
      return false;
  }
  int64_t id = db.last_insert_rowid();
  if (id % 100 == 0) {
    (void)db.execute("DELETE FROM remote_audit WHERE id <= ?1", id - static_cast<int64_t>(audit_keep_rows));
  }
  return true;
}

bool write_remote_audits(sqlite::Database& db, const std::vector<AuditRow>& rows) {
  if (rows.size() == 1) {
    return write_remote_audit(db, rows[0].device_id, rows[0].cmd, rows[0].outcome) || !db.last_error().busy();
  }
  // Without a transaction every row would be a commit of its own; with a BEGIN failed for
  // another reason than the writer they are.
  auto tx = sqlite::Transaction::immediate(db);
  if (!tx && tx.error().busy()) return false;
  for (const auto& r : rows) write_remote_audit(db, r.device_id, r.cmd, r.outcome);
  if (tx) (void)tx->commit();
  return true;
}

WriterGate::Pass WriterGate::enter() {
  if (!held()) return Pass(nullptr, true);
  bool free = false;
  if (!probing_.compare_exchange_strong(free, true, std::memory_order_acq_rel)) return Pass(nullptr, false);
  return Pass(this, true);
}

bool AuditCommits::idle() {
  std::lock_guard lock(mutex_);
  return !committing_ && queued_.empty();
}

bool AuditCommits::write(AuditRow row, const Commit& commit, const std::function<bool()>& hopeless) {
  std::unique_lock lock(mutex_);
  queued_.push_back(std::move(row));
  if (committing_) {
    Waiter waiter{.hopeless = hopeless, .told = std::promise<Told>()};
    auto heard = waiter.told->get_future();
    waiting_.push_back(std::move(waiter));
    lock.unlock();
    Told said = heard.get();
    if (said != Told::commit_next) return said == Told::written;
    lock.lock();
  }
  committing_ = true;
  return commit_queued(lock, commit, &hopeless, true);
}

void AuditCommits::write_then(AuditRow row, Commit commit, std::function<bool()> hopeless, Done done) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(row));
  waiting_.push_back(Waiter{.hopeless = std::move(hopeless), .done = std::move(done)});
  if (committing_) return;
  committing_ = true;
  commit_on_pool(commit);
}

void AuditCommits::commit_on_pool(const Commit& commit) {
  rt::submit_blocking([this, commit] {
    std::unique_lock lock(mutex_);
    commit_queued(lock, commit, nullptr, false);
  });
}

// `own`: the committing caller's hope, whose row is in the first batch (none for the pool's).
bool AuditCommits::commit_queued(std::unique_lock<std::mutex>& lock, const Commit& commit,
                                 const std::function<bool()>* own, bool hand_over) {
  while (true) {
    std::vector<AuditRow> batch = std::move(queued_);
    std::vector<Waiter> callers = std::move(waiting_);
    queued_.clear();
    waiting_.clear();
    lock.unlock();
    auto lost = [](const std::function<bool()>& hopeless) { return hopeless && hopeless(); };
    auto tries = [&] {
      if (own && !lost(*own)) return true;
      return !std::all_of(callers.begin(), callers.end(), [&](const Waiter& w) { return lost(w.hopeless); });
    };
    bool written = true;
    try {
      const auto give_up = std::chrono::steady_clock::now() + audit_writer_wait;
      while (!(written = tries() && commit(batch)) && tries() && std::chrono::steady_clock::now() < give_up) {
        writer_waits_.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } catch (...) {
      // Auditing never fails a request; the waiting callers must still be let go.
      written = true;
    }
    lock.lock();
    // Decided before anyone is told: once the last caller hears, this object may be gone.
    bool more = !queued_.empty();
    bool stop = !more || hand_over;
    std::optional<std::promise<Told>> next;
    if (!more) {
      committing_ = false;
    } else if (hand_over) {
      auto blocking = std::find_if(waiting_.begin(), waiting_.end(), [](const Waiter& w) { return w.blocks(); });
      if (blocking != waiting_.end()) {
        next.emplace(std::move(*blocking->told));
        waiting_.erase(blocking);
      } else {
        commit_on_pool(commit);
      }
    }
    lock.unlock();
    for (auto& caller : callers) {
      if (caller.blocks()) caller.told->set_value(written ? Told::written : Told::not_written);
      else caller.done(written);
    }
    if (next) next->set_value(Told::commit_next);
    if (stop) return written;
    own = nullptr;
    lock.lock();
  }
}

}  // namespace pellakin::remote
