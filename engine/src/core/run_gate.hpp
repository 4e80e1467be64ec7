#pragma once
// The engine-wide gate of run slots: at most `limit` runs of all agents at once (0: no cap),
// with an ordered list of waiting run queues. A person's prompt waiting for a slot goes before
// other work; otherwise the lower task id goes first. All fields behind one lock, which is never
// held while another lock is taken.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/src/core/one_shot.hpp"

namespace pellakin::core {

class RunGate;

// One held slot. Released exactly once: by release(), or when the holder goes away.
class RunSlot {
 public:
  RunSlot() = default;
  explicit RunSlot(std::shared_ptr<RunGate> gate) : gate_(std::move(gate)) {}
  RunSlot(RunSlot&& o) noexcept = default;
  RunSlot& operator=(RunSlot&& o) noexcept {
    if (this != &o) {
      release();
      gate_ = std::move(o.gate_);
    }
    return *this;
  }
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;
  ~RunSlot() { release(); }

  void release();
  bool held() const { return gate_ != nullptr; }

 private:
  std::shared_ptr<RunGate> gate_;
};

// What one run queue is doing at the gate.
struct GateWait {
  enum class State { none, waiting, granted };
  State state = State::none;
  uint64_t seq = 0;
  OneShotReceiver<bool> slot;
};

class RunGate : public std::enable_shared_from_this<RunGate> {
 public:
  explicit RunGate(uint64_t limit) : limit_(limit) {}
  RunGate(const RunGate&) = delete;
  RunGate& operator=(const RunGate&) = delete;

  uint64_t limit() const { return limit_; }
  uint64_t in_use() const;
  std::size_t waiter_count() const;

  // A slot taken without asking (the loop's path when there is no cap).
  RunSlot take();
  // Asks for a slot for the candidate task: refreshes an existing waiter entry, grants at once
  // when a slot is free and nobody waits, or queues a waiter. `first` says whether the task is a
  // person's prompt.
  void acquire(GateWait& wait, int64_t task_id, bool first);
  // A granted wait becomes the slot it stands for; call only when the wait is granted or its
  // receiver delivered.
  RunSlot claim_grant(GateWait& wait);
  // Withdraws from the gate: a granted but unused slot or one that arrived meanwhile is released,
  // a waiter entry is removed.
  void drop_wait(GateWait& wait);
  // How many waiters come before the one with this sequence number.
  std::size_t waiters_ahead(uint64_t seq) const;

  // Hands the slot to the next waiter, or frees it. Slots are released through RunSlot.
  void release_one();

 private:
  struct Waiter {
    uint64_t seq = 0;
    int64_t task_id = 0;
    OneShotSender<bool> slot_sender;
    bool first = false;
  };
  static bool before(const Waiter& a, const Waiter& b);
  void release_locked();

  const uint64_t limit_;
  mutable std::mutex mutex_;
  std::vector<Waiter> waiters_;
  uint64_t in_use_ = 0;
  uint64_t next_seq_ = 0;
};

}  // namespace pellakin::core
