#include "base/http/connection_table.hpp"

#include "base/core/stable_sort.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>
#include <vector>

namespace pellakin::http {
namespace {

int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
Clock::time_point at_ticks(int64_t n) { return Clock::time_point(Clock::duration(n)); }

bool may_fall_behind(Phase p) { return p == Phase::waiting || p == Phase::receiving || p == Phase::sending; }

}  // namespace

RequestProgress::RequestProgress(Clock::time_point now) : admitted_(ticks(now)), since_(ticks(now)) {}

bool RequestProgress::set(Phase next) {
  if (next == Phase::answering) requested_.store(true, std::memory_order_relaxed);
  Phase seen = phase_.load(std::memory_order_acquire);
  while (seen != Phase::evicted) {
    if (phase_.compare_exchange_weak(seen, next, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void RequestProgress::begin_waiting(Clock::time_point now) {
  since_.store(ticks(now), std::memory_order_relaxed);
  bytes_.store(0, std::memory_order_relaxed);
  in_body_.store(false, std::memory_order_relaxed);
  set(Phase::waiting);
}

void RequestProgress::begin_receiving(Clock::time_point now, uint64_t bytes) {
  since_.store(ticks(now), std::memory_order_relaxed);
  bytes_.store(bytes, std::memory_order_relaxed);
  opening_.store(bytes, std::memory_order_relaxed);
  in_body_.store(false, std::memory_order_relaxed);
  set(Phase::receiving);
}

void RequestProgress::begin_opening(Clock::time_point now, uint64_t bytes) {
  opening_unread_.store(true, std::memory_order_relaxed);
  begin_receiving(now, bytes);
}

bool RequestProgress::begin_body() {
  in_body_.store(true, std::memory_order_relaxed);
  return set(Phase::receiving);
}

bool RequestProgress::begin_sending(Clock::time_point now) {
  Phase seen = Phase::answering;
  if (phase_.compare_exchange_strong(seen, Phase::sending, std::memory_order_acq_rel)) {
    since_.store(ticks(now), std::memory_order_relaxed);
    bytes_.store(0, std::memory_order_relaxed);
    opening_.store(0, std::memory_order_relaxed);
    return true;
  }
  return seen != Phase::evicted;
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

double RequestProgress::arrears(Clock::time_point now, std::chrono::milliseconds grace,
                                uint64_t bytes_per_second) const {
  double held = std::chrono::duration<double>(now - at_ticks(since_.load(std::memory_order_relaxed))).count();
  if (phase() == Phase::waiting || bytes_per_second == 0) return held - std::chrono::duration<double>(grace).count();
  // The burst that opened the request buys no place: only what keeps coming after it does.
  uint64_t kept_coming = bytes_.load(std::memory_order_relaxed) - opening_.load(std::memory_order_relaxed);
  double behind = held - double(kept_coming) / double(bytes_per_second);
  // A reply the client has not taken at once falls behind only after the grace: cut off before,
  // one it is taking would end mid-way with no word why.
  if (phase() == Phase::sending) behind -= std::chrono::duration<double>(grace).count();
  return behind;
}

std::optional<double> RequestProgress::head_wait(Clock::time_point now) const {
  Phase p = phase();
  bool requested = requested_.load(std::memory_order_relaxed);
  bool awaited = p == Phase::waiting || (p == Phase::receiving && !in_body_.load(std::memory_order_relaxed));
  if (!awaited) return std::nullopt;
  int64_t from = requested ? since_.load(std::memory_order_relaxed) : admitted_;
  return std::chrono::duration<double>(now - at_ticks(from)).count();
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
  // Stored before the phase: a connection that sees itself evicted reads where from, and answers
  // a request it had begun by it. Evictions are made under the table's lock, one at a time.
  evicted_from_.store(seen, std::memory_order_relaxed);
  if (!phase_.compare_exchange_strong(seen, Phase::evicted, std::memory_order_acq_rel)) {
    evicted_from_.store(Phase::fresh, std::memory_order_relaxed);
    return std::nullopt;
  }
  std::lock_guard lock(close_mutex_);
  close_due_ = true;
  return std::exchange(close_, nullptr);
}

struct ConnectionTable::Entry {
  std::string holder;  // its address, or what it counts against since
  // It has shown who it is: it counts against that, or was refused there and stays with its address.
  bool shown = false;
  std::shared_ptr<RequestProgress> progress;
  bool listed = true;  // under the table's mutex
};

struct ConnectionTable::State {
  std::size_t capacity;
  std::size_t per_peer;
  uint64_t bytes_per_second;
  std::chrono::milliseconds grace;
  bool unshown_heads_give_way = false;
  bool lend_free_places = false;
  mutable std::mutex mutex;  // guards entries, held and every entry's `listed`, `holder` and `shown`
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
    release_share(e->holder);
  }

  void release_share(const std::string& holder) {
    if (auto it = held.find(holder); it != held.end() && --it->second == 0) held.erase(it);
  }

  bool share_full(const std::string& holder) const {
    auto it = held.find(holder);
    return it != held.end() && it->second >= per_peer;
  }

  bool beyond_share(const std::string& holder) const {
    auto it = held.find(holder);
    return it != held.end() && it->second > per_peer;
  }

  // Whether `holder` may take no more places: its share is used up, and the table is full where
  // free places are lent.
  bool share_binds(const std::string& holder) const {
    return share_full(holder) && (!lend_free_places || entries.size() >= capacity);
  }

  // How far `e` is in arrears; nothing when it keeps up or cannot give way. One that only drains
  // after its answer is the first to go.
  std::optional<double> behind(const Entry& e, Clock::time_point now) const {
    Phase p = e.progress->phase();
    if (p == Phase::closing) return std::numeric_limits<double>::infinity();
    if (!may_fall_behind(p) || e.progress->opening_unread()) return std::nullopt;
    if (unshown_heads_give_way && !e.shown) {
      // Above 0 even for one that came this very tick: any older head gives way before it.
      if (auto waited = e.progress->head_wait(now)) return std::max(*waited, std::numeric_limits<double>::min());
    }
    double a = e.progress->arrears(now, grace, bytes_per_second);
    if (a <= 0) return std::nullopt;
    return a;
  }

  // The connection `score` ranks highest evicted (score: by the entry and the phase it was seen
  // in; nothing passes it over); its close is left in `close`. Connections that move on while
  // this looks are passed over.
  template <typename Score>
  bool evict_highest(Score score, std::function<void()>& close) {
    while (true) {
      std::shared_ptr<Entry> furthest;
      Phase seen = Phase::fresh;
      double worst = 0;
      for (const auto& e : entries) {
        Phase p = e->progress->phase();
        std::optional<double> b = score(*e, p);
        if (b && (!furthest || *b > worst)) {
          furthest = e;
          seen = p;
          worst = *b;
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

  // A place a holder beyond its share took while places were free, taken back for a newcomer within
  // its share: one that only drains first, then the one longest past what its bytes bought (an idle
  // one, the longest idle). Never one being answered, one just accepted, a head being read from
  // what came with the connect, or a reply on its way (its client would lose it mid-way).
  bool evict_borrowed(Clock::time_point now, std::function<void()>& close) {
    return evict_highest(
        [&](const Entry& e, Phase p) -> std::optional<double> {
          if (!beyond_share(e.holder)) return std::nullopt;
          if (p == Phase::closing) return std::numeric_limits<double>::infinity();
          if ((p == Phase::waiting || p == Phase::receiving) && !e.progress->opening_unread())
            return e.progress->arrears(now, grace, bytes_per_second);
          return std::nullopt;
        },
        close);
  }

  std::size_t holding(const std::string& holder) const {
    auto it = held.find(holder);
    return it == held.end() ? 0 : it->second;
  }

  // A full table's places divided among the holders there and `newcomer`, at most `per_peer`.
  std::size_t fair_share(const std::string& newcomer) const {
    std::size_t holders = held.size() + (held.contains(newcomer) ? 0 : 1);
    return std::clamp<std::size_t>(capacity / holders, 1, per_peer);
  }

  // A full table's place taken for a newcomer whose holder holds less than its fair share, from
  // the holder that holds the most, beyond its fair share, within its share or not: else a few
  // holders of connections that each keep within the grace would keep every other out. Its
  // connection that only drains goes first, then the one longest idle or furthest behind.
  // Never one being answered, one just accepted, a head being read from what came with the
  // connect, or a reply its client takes at the minimum rate; a reply is cut only where no idle
  // or incoming one can go. A holder none of whose connections can go passes the turn to the
  // next largest (ties in the order of their names), so that readers keeping the rate on one
  // address do not shield a device's idle connections on another.
  bool evict_over_share(const std::string& newcomer, Clock::time_point now, std::function<void()>& close) {
    // Its connections not read from yet are left out: a burst the accept loop has just taken may
    // hold the newcomer's whole fair part for the moment before their first reads.
    const std::size_t fair = fair_share(newcomer);
    const auto unread = std::ranges::count_if(
        entries, [&](const auto& e) { return e->holder == newcomer && e->progress->phase() == Phase::fresh; });
    const std::size_t mine = holding(newcomer) - std::size_t(unread);
    if (mine >= fair) return false;
    std::vector<std::pair<std::size_t, const std::string*>> over;
    for (const auto& [holder, n] : held)
      if (n > fair && n > mine + 1) over.emplace_back(n, &holder);
    stable_sort_by(over, [](const auto& a, const auto& b) { return a.first > b.first; });
    const double spared = std::chrono::duration<double>(grace).count();
    for (const auto& [n, name] : over) {
      const std::string victim = *name;
      bool evicted = evict_highest(
          [&](const Entry& e, Phase p) -> std::optional<double> {
            if (e.holder != victim) return std::nullopt;
            if (p == Phase::closing) return std::numeric_limits<double>::infinity();
            if (!may_fall_behind(p) || e.progress->opening_unread()) return std::nullopt;
            // How far past what its bytes bought, the grace left out.
            double behind = e.progress->arrears(now, grace, bytes_per_second) + (p == Phase::sending ? spared : 0.0);
            if (p != Phase::sending) return 1e12 + behind;
            if (behind <= 0) return std::nullopt;
            return behind;
          },
          close);
      if (evicted) return true;
    }
    return false;
  }

  // The connection furthest in arrears, among those of `holder` when given and other than `spare`,
  // evicted; its close is left in `close`.
  // `between_requests`: only one idle or draining, none with a request under way.
  bool evict_furthest(const std::string* holder, Clock::time_point now, std::function<void()>& close,
                      const Entry* spare = nullptr, bool between_requests = false) {
    return evict_highest(
        [&](const Entry& e, Phase p) -> std::optional<double> {
          if ((holder && e.holder != *holder) || &e == spare) return std::nullopt;
          if (between_requests && p != Phase::waiting && p != Phase::closing) return std::nullopt;
          return behind(e, now);
        },
        close);
  }
};

ConnectionTable::ConnectionTable(std::size_t capacity, std::size_t per_peer, uint64_t bytes_per_second,
                                 std::chrono::milliseconds grace, bool unshown_heads_give_way,
                                 bool lend_free_places)
    : state_(std::make_shared<State>()) {
  state_->unshown_heads_give_way = unshown_heads_give_way;
  state_->lend_free_places = lend_free_places;
  state_->capacity = std::max<std::size_t>(capacity, 1);
  state_->per_peer = std::max<std::size_t>(per_peer, 1);
  state_->bytes_per_second = bytes_per_second;
  state_->grace = grace;
}

std::optional<ConnectionTable::Place> ConnectionTable::admit(std::string peer, Clock::time_point now) const {
  std::function<void()> close;
  Place place;
  {
    std::lock_guard lock(state_->mutex);
    bool share_full = state_->share_binds(peer);
    if (share_full || state_->entries.size() >= state_->capacity) {
      if (!state_->evict_furthest(share_full ? &peer : nullptr, now, close) &&
          (share_full || !state_->lend_free_places ||
           (!state_->evict_borrowed(now, close) && !state_->evict_over_share(peer, now, close))))
        return std::nullopt;
    }
    auto entry = std::make_shared<Entry>();
    entry->progress = std::make_shared<RequestProgress>(now);
    entry->progress->listener_open_ = state_->open;
    entry->progress->table_ = state_;
    entry->progress->entry_ = entry;
    ++state_->held[peer];
    entry->holder = std::move(peer);
    state_->entries.push_back(entry);
    state_->open->store(state_->entries.size(), std::memory_order_relaxed);
    place.state_ = state_;
    place.entry_ = std::move(entry);
  }
  if (close) close();
  return place;
}

bool ConnectionTable::has_room(Clock::time_point now) const {
  std::lock_guard lock(state_->mutex);
  if (state_->entries.size() < state_->capacity) return true;
  return std::ranges::any_of(state_->entries, [&](const auto& e) { return state_->behind(*e, now).has_value(); });
}

bool RequestProgress::count_against(std::string holder, Clock::time_point now) {
  auto state = std::static_pointer_cast<ConnectionTable::State>(table_.lock());
  auto entry = std::static_pointer_cast<ConnectionTable::Entry>(entry_.lock());
  if (!state || !entry) return true;  // outside a table
  std::function<void()> close;
  {
    std::lock_guard lock(state->mutex);
    if (!entry->listed) return false;
    if (entry->holder == holder) return true;
    // Refused or not, it is no stranger now: its heads no longer give way as those of one that showed nobody.
    entry->shown = true;
    // It has a place already: only a connection of the holder between its requests makes room for
    // it, never one whose request is under way (its head may be read whole this very moment).
    bool within = !state->share_binds(holder) || state->evict_furthest(&holder, now, close, entry.get(), true);
    // Where places are lent, a refused one counts against the holder all the same, beyond its
    // share: a borrowed place, the first taken back. Left with its address, it would fill the
    // address's share and keep out every other client there (behind a tunnel, every device).
    if (!within && !state->lend_free_places) return false;
    state->release_share(entry->holder);
    ++state->held[holder];
    entry->holder = std::move(holder);
    if (!within) return false;
  }
  if (close) close();
  return true;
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
