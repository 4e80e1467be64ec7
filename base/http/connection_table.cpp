#include "base/http/connection_table.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>
#include <vector>

namespace pellakin::http {
namespace {

int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
Clock::time_point at_ticks(int64_t n) { return Clock::time_point(Clock::duration(n)); }

bool can_give_way(Phase p) { return p == Phase::waiting || p == Phase::receiving || p == Phase::closing; }

}  // namespace

RequestProgress::RequestProgress(Clock::time_point now) : since_(ticks(now)) {}

bool RequestProgress::set(Phase next) {
  Phase seen = phase_.load(std::memory_order_acquire);
  while (seen != Phase::evicted) {
    if (phase_.compare_exchange_weak(seen, next, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void RequestProgress::begin_waiting(Clock::time_point now) {
  since_.store(ticks(now), std::memory_order_relaxed);
  bytes_.store(0, std::memory_order_relaxed);
  set(Phase::waiting);
}

void RequestProgress::begin_receiving(Clock::time_point now, uint64_t bytes) {
  since_.store(ticks(now), std::memory_order_relaxed);
  bytes_.store(bytes, std::memory_order_relaxed);
  set(Phase::receiving);
}

void RequestProgress::received(uint64_t n, Clock::time_point now) {
  Phase p = phase();
  if (p == Phase::waiting || p == Phase::fresh) {
    begin_receiving(now, n);
  } else {
    bytes_.fetch_add(n, std::memory_order_relaxed);
  }
}

Clock::time_point RequestProgress::rate_deadline(std::chrono::milliseconds grace, uint64_t bytes_per_second) const {
  auto bought = std::chrono::duration<double>(double(bytes_.load(std::memory_order_relaxed)) / double(bytes_per_second));
  return at_ticks(since_.load(std::memory_order_relaxed)) + grace +
         std::chrono::duration_cast<Clock::duration>(bought);
}

double RequestProgress::arrears(Clock::time_point now, uint64_t bytes_per_second) const {
  double held = std::chrono::duration<double>(now - at_ticks(since_.load(std::memory_order_relaxed))).count();
  if (phase() != Phase::receiving || bytes_per_second == 0) return held;
  return held - double(bytes_.load(std::memory_order_relaxed)) / double(bytes_per_second);
}

void RequestProgress::on_evicted(std::function<void()> close) {
  {
    std::lock_guard lock(close_mutex_);
    if (!close_due_) {
      close_ = std::move(close);
      return;
    }
  }
  close();
}

std::optional<std::function<void()>> RequestProgress::evict(Phase seen) {
  if (!phase_.compare_exchange_strong(seen, Phase::evicted, std::memory_order_acq_rel)) return std::nullopt;
  std::lock_guard lock(close_mutex_);
  close_due_ = true;
  return std::exchange(close_, nullptr);
}

struct ConnectionTable::Entry {
  std::string peer;
  std::shared_ptr<RequestProgress> progress;
  bool listed = true;  // under the table's mutex
};

struct ConnectionTable::State {
  std::size_t capacity;
  std::size_t per_peer;
  uint64_t bytes_per_second;
  mutable std::mutex mutex;  // guards entries, held and every entry's `listed`
  std::vector<std::shared_ptr<Entry>> entries;
  std::map<std::string, std::size_t, std::less<>> held;
  // entries.size(), for the connections to read without the lock
  std::shared_ptr<std::atomic<std::size_t>> open = std::make_shared<std::atomic<std::size_t>>(0);

  void unlist(const std::shared_ptr<Entry>& e) {
    e->listed = false;
    if (auto it = std::ranges::find(entries, e); it != entries.end()) {
      *it = std::move(entries.back());
      entries.pop_back();
      open->store(entries.size(), std::memory_order_relaxed);
    }
    if (auto it = held.find(e->peer); it != held.end() && --it->second == 0) held.erase(it);
  }

  // The connection furthest from a complete request, among those of `peer` when given, evicted;
  // its close is left in `close`. Connections that move on while this looks are passed over.
  bool evict_furthest(const std::string* peer, Clock::time_point now, std::function<void()>& close) {
    while (true) {
      std::shared_ptr<Entry> furthest;
      Phase seen = Phase::fresh;
      double worst = -std::numeric_limits<double>::infinity();
      for (const auto& e : entries) {
        if (peer && e->peer != *peer) continue;
        Phase p = e->progress->phase();
        if (!can_give_way(p)) continue;
        double behind = p == Phase::closing ? std::numeric_limits<double>::infinity()
                                            : e->progress->arrears(now, bytes_per_second);
        if (!furthest || behind > worst) {
          furthest = e;
          seen = p;
          worst = behind;
        }
      }
      if (!furthest) return false;
      if (auto evicted = furthest->progress->evict(seen)) {
        close = std::move(*evicted);
        unlist(furthest);
        return true;
      }
    }
  }
};

ConnectionTable::ConnectionTable(std::size_t capacity, std::size_t per_peer, uint64_t bytes_per_second)
    : state_(std::make_shared<State>()) {
  state_->capacity = std::max<std::size_t>(capacity, 1);
  state_->per_peer = std::max<std::size_t>(per_peer, 1);
  state_->bytes_per_second = bytes_per_second;
}

std::optional<ConnectionTable::Place> ConnectionTable::admit(std::string peer, Clock::time_point now) const {
  std::function<void()> close;
  Place place;
  {
    std::lock_guard lock(state_->mutex);
    auto held = state_->held.find(peer);
    bool share_full = held != state_->held.end() && held->second >= state_->per_peer;
    if (share_full || state_->entries.size() >= state_->capacity) {
      if (!state_->evict_furthest(share_full ? &peer : nullptr, now, close)) return std::nullopt;
    }
    auto entry = std::make_shared<Entry>();
    entry->progress = std::make_shared<RequestProgress>(now);
    entry->progress->listener_open_ = state_->open;
    ++state_->held[peer];
    entry->peer = std::move(peer);
    state_->entries.push_back(entry);
    state_->open->store(state_->entries.size(), std::memory_order_relaxed);
    place.state_ = state_;
    place.entry_ = std::move(entry);
  }
  if (close) close();
  return place;
}

bool ConnectionTable::has_room() const {
  std::lock_guard lock(state_->mutex);
  if (state_->entries.size() < state_->capacity) return true;
  return std::ranges::any_of(state_->entries, [](const auto& e) { return can_give_way(e->progress->phase()); });
}

ConnectionTable::Place& ConnectionTable::Place::operator=(Place&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    entry_ = std::move(o.entry_);
  }
  return *this;
}

const std::shared_ptr<RequestProgress>& ConnectionTable::Place::progress() const { return entry_->progress; }

void ConnectionTable::Place::release() {
  if (!state_) return;
  // The last reference to the table may be ours: it goes only after the lock.
  auto state = std::exchange(state_, nullptr);
  std::lock_guard lock(state->mutex);
  if (entry_->listed) state->unlist(entry_);
}

}  // namespace pellakin::http
