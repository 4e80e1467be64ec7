#pragma once
// The connections of one listener and how far each is behind the minimum rate. A full listener,
// or a holder (a peer address, or the device a connection has shown) that has used up its share
// of it, makes room for a new connection by closing the connection furthest in arrears: one idle
// beyond the grace, or one whose request or reply has come slower than the minimum rate. A
// connection that keeps up is never closed for another; when none is in arrears, the newcomer is
// refused. Where clients show who they are in their heads (a device's token), a head still to come
// on a connection that has shown nobody holds its place only until a newer one needs it: until its
// head is read, a client that will show a token cannot be told from one that never will. Where free
// places are lent, a holder alone may use more than its share until the listener is full, and then
// gives them back to newcomers within theirs; and a full listener shared by more holders than
// their shares allow takes a place from the largest for one that holds less than a fair part.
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
  sending,    // a reply is on its way and the client has not taken it all yet
  closing,    // answered; only what the client still sends is being discarded
  evicted,    // closed to make room; stays so
};

// One connection's place in the table, moved along by the connection on its own strand and read
// by the accept loop when it needs room.
class RequestProgress {
 public:
  explicit RequestProgress(Clock::time_point now);

  Phase phase() const { return phase_.load(std::memory_order_acquire); }
  // Moves to `next` unless evicted; false once evicted. Answering means a request has come whole.
  bool set(Phase next);
  // No byte of a request yet, from `now` on.
  void begin_waiting(Clock::time_point now);
  // A request whose first `bytes` have come, from `now` on.
  void begin_receiving(Clock::time_point now, uint64_t bytes);
  // The first read of a connection whose client sent `bytes` with its connect: until end_opening,
  // its head is being taken, not awaited.
  void begin_opening(Clock::time_point now, uint64_t bytes);
  void end_opening() { opening_unread_.store(false, std::memory_order_relaxed); }
  // Its first read is taking what came with the connect: a moment, in which it never gives way.
  bool opening_unread() const { return opening_unread_.load(std::memory_order_relaxed); }
  // The body of the request is on its way (its head came whole); false once evicted.
  bool begin_body();
  // `n` more bytes read; the first byte of a request starts its receiving.
  void received(uint64_t n, Clock::time_point now);
  // A reply waits for the client from `now` on (answering moves to sending); false once evicted.
  bool begin_sending(Clock::time_point now);
  // `n` more bytes of the reply taken by the client.
  void sent(uint64_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }
  // The reply is out: back to answering.
  void end_sending() {
    Phase p = Phase::sending;
    phase_.compare_exchange_strong(p, Phase::answering, std::memory_order_acq_rel);
  }

  // When a request or reply still on its way falls below `bytes_per_second` after `grace`: its
  // bytes so far each buy 1/bytes_per_second of time.
  Clock::time_point rate_deadline(std::chrono::milliseconds grace, uint64_t bytes_per_second) const;
  // Seconds the connection has held its place beyond what its bytes after the first read bought at
  // that rate (an idle one, or any without a rate: beyond the grace); above 0 it is in arrears and
  // may give way. A head sent at once and then a trickle is in arrears at once; the grace spares a
  // slow start its own deadline, not its place when another needs it. A reply on its way is in
  // arrears only beyond the grace, as its deadline is.
  double arrears(Clock::time_point now, std::chrono::milliseconds grace, uint64_t bytes_per_second) const;
  // Seconds a head still to come has held the place: since the connection came while none of its
  // requests has come whole, since the last answer on an idle kept-alive connection, since the
  // head's first byte for a later one. Nothing while no head is awaited (a body, an answer).
  std::optional<double> head_wait(Clock::time_point now) const;
  // The phase it was evicted from (fresh while it was not).
  Phase evicted_from() const { return evicted_from_.load(std::memory_order_acquire); }

  // From now on the connection counts against `holder`'s share instead of its address's (or its
  // last holder's). When that share is used up, the holder's connection furthest in arrears between
  // its requests (idle beyond the grace, or draining) gives way; false when none can (it has shown
  // who it is all the same: its heads no longer give way as those of a connection that has shown
  // nobody). Refused, it stays with its address; where free places are lent it counts against
  // `holder` all the same, beyond its share, so that its place is one of the first taken back and
  // its address's share stays free for the others there.
  bool count_against(std::string holder, Clock::time_point now = Clock::now());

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
  std::weak_ptr<void> table_;  // the table's state and this connection's entry there
  std::weak_ptr<void> entry_;
  // Evicted, if still in `seen`; the close to run then.
  std::optional<std::function<void()>> evict(Phase seen);

  std::atomic<Phase> phase_{Phase::fresh};
  std::atomic<Phase> evicted_from_{Phase::fresh};
  const int64_t admitted_;  // Clock ticks: when the connection came
  std::atomic<int64_t> since_;  // Clock ticks: when the current wait or request began
  std::atomic<bool> requested_{false};  // a request has come whole
  std::atomic<bool> in_body_{false};  // what is receiving is a body, not a head
  std::atomic<bool> opening_unread_{false};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> opening_{0};  // of bytes_, those that came with the request's first read
  std::mutex close_mutex_;  // guards close_ and close_due_
  std::function<void()> close_;
  bool close_due_ = false;
};

class ConnectionTable {
  struct State;
  struct Entry;
  friend class RequestProgress;

 public:
  // At most `capacity` connections, at most `per_peer` of them for one holder; `bytes_per_second`
  // is the minimum rate below which a connection on its way is in arrears, `grace` how long an idle
  // one (or any, without a rate) keeps its place. With `unshown_heads_give_way`, a connection still
  // counted against its address whose head is awaited is in arrears by all its head_wait, however
  // fast its bytes come: the one waiting longest gives way first. With `lend_free_places`, a share
  // binds only once the table is full: until then a holder may take places beyond it, and a full
  // table takes such a borrowed place back for a newcomer within its share (one waiting or
  // receiving, told busy) when no connection is in arrears; failing that, a newcomer whose holder
  // holds less than its fair share (the places divided among the holders; its own not read from
  // yet left out) takes one from the holder holding the most beyond it (the next largest when
  // none of its can go): an idle or incoming connection, else a reply drained slower than the
  // minimum rate. A connection that a holder's full share refuses counts against that holder
  // beyond its share (count_against), never against its address.
  ConnectionTable(std::size_t capacity, std::size_t per_peer, uint64_t bytes_per_second,
                  std::chrono::milliseconds grace = std::chrono::milliseconds(5'000),
                  bool unshown_heads_give_way = false, bool lend_free_places = false);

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
  // connection furthest in arrears, which is closed for it (among the peer's own when its share is
  // used up). Nothing when no connection that would have to give way is in arrears.
  std::optional<Place> admit(std::string peer, Clock::time_point now = Clock::now()) const;
  // Whether a place is free, or one of the connections could give way.
  bool has_room(Clock::time_point now = Clock::now()) const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pellakin::http
