#pragma once
// The connections of one listener and how far each is from a complete request. A full listener,
// or a peer address that has used up its share of it, makes room for a new connection by closing
// the connection furthest behind (idle, or sending slowest) rather than refusing the newcomer;
// a connection whose request is being answered is never closed for it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pellakin::http {

using Clock = std::chrono::steady_clock;

enum class Phase : uint8_t {
  fresh,      // accepted, not read from yet: what it sent at once is not known yet
  waiting,    // no byte of its next request yet (a new or a kept-alive connection)
  receiving,  // a head or a body on its way
  answering,  // its request is being answered
  closing,    // answered; only what the client still sends is being discarded
  evicted,    // closed to make room; stays so
};

// One connection's place in the table, moved along by the connection on its own strand and read
// by the accept loop when it needs room.
class RequestProgress {
 public:
  explicit RequestProgress(Clock::time_point now);

  Phase phase() const { return phase_.load(std::memory_order_acquire); }
  // Moves to `next` unless evicted; false once evicted.
  bool set(Phase next);
  // No byte of a request yet, from `now` on.
  void begin_waiting(Clock::time_point now);
  // A request whose first `bytes` have come, from `now` on.
  void begin_receiving(Clock::time_point now, uint64_t bytes);
  // `n` more bytes read; the first byte of a request starts its receiving.
  void received(uint64_t n, Clock::time_point now);

  // When a request still on its way falls below `bytes_per_second` after `grace`: its bytes so
  // far each buy 1/bytes_per_second of time.
  Clock::time_point rate_deadline(std::chrono::milliseconds grace, uint64_t bytes_per_second) const;
  // How long the connection has held its place beyond what its bytes bought at that rate; the
  // larger, the further from a complete request.
  double arrears(Clock::time_point now, uint64_t bytes_per_second) const;

  // `close` runs once when the connection is evicted, at once when it already was. It runs on
  // the evicting thread: it may only hand the close on to the connection's strand.
  void on_evicted(std::function<void()> close);

  // The connections the listener holds now, this one included (1 outside a table).
  std::size_t listener_connections() const {
    return listener_open_ ? listener_open_->load(std::memory_order_relaxed) : 1;
  }

 private:
  friend class ConnectionTable;
  std::shared_ptr<const std::atomic<std::size_t>> listener_open_;
  // Evicted, if still in `seen`; the close to run then.
  std::optional<std::function<void()>> evict(Phase seen);

  std::atomic<Phase> phase_{Phase::fresh};
  std::atomic<int64_t> since_;  // Clock ticks: when the current wait or request began
  std::atomic<uint64_t> bytes_{0};
  std::mutex close_mutex_;  // guards close_ and close_due_
  std::function<void()> close_;
  bool close_due_ = false;
};

class ConnectionTable {
  struct State;
  struct Entry;

 public:
  // At most `capacity` connections, at most `per_peer` of them from one address; `bytes_per_second`
  // is the minimum rate that ranks the connections on their way.
  ConnectionTable(std::size_t capacity, std::size_t per_peer, uint64_t bytes_per_second);

  // Gives the place back when dropped (nothing when it was evicted: its place went then).
  class Place {
   public:
    Place() = default;
    Place(Place&&) noexcept = default;
    Place& operator=(Place&& o) noexcept;
    ~Place() { release(); }
    const std::shared_ptr<RequestProgress>& progress() const;

   private:
    friend class ConnectionTable;
    void release();
    std::shared_ptr<State> state_;
    std::shared_ptr<Entry> entry_;
  };

  // A place for a new connection of `peer` (its address as text): a free one, or the place of the
  // connection furthest from a complete request, which is closed for it (among the peer's own
  // when its share is used up). Nothing when every connection that could give way is answering.
  std::optional<Place> admit(std::string peer, Clock::time_point now = Clock::now()) const;
  // Whether a place is free, or one of the connections could give way.
  bool has_room() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pellakin::http
