#include "engine/src/core/run_gate.hpp"

#include <algorithm>

namespace pellakin::core {

void RunSlot::release() {
  if (auto gate = std::exchange(gate_, nullptr)) gate->release_one();
}

uint64_t RunGate::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

// test counter
std::size_t RunGate::waiter_count() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

RunSlot RunGate::take() {
  {
    std::lock_guard lock(mutex_);
    in_use_ += 1;
  }
  return RunSlot(shared_from_this());
}

bool RunGate::before(const Waiter& a, const Waiter& b) {
  if (a.first != b.first) return a.first;
  if (a.task_id != b.task_id) return a.task_id < b.task_id;
  return a.seq < b.seq;
}

void RunGate::acquire(GateWait& wait, int64_t task_id, bool first) {
  std::lock_guard lock(mutex_);
  if (wait.state == GateWait::State::waiting) {
    for (auto& w : waiters_) {
      if (w.seq == wait.seq) {
        w.task_id = task_id;
        w.first = first;
      }
    }
    return;
  }
  if (wait.state == GateWait::State::granted) return;
  if (limit_ == 0 || (in_use_ < limit_ && waiters_.empty())) {
    in_use_ += 1;
    wait.state = GateWait::State::granted;
    return;
  }
  next_seq_ += 1;
  auto [tx, rx] = one_shot<bool>();
  waiters_.push_back(Waiter{next_seq_, task_id, std::move(tx), first});
  wait.state = GateWait::State::waiting;
  wait.seq = next_seq_;
  wait.slot = std::move(rx);
}

RunSlot RunGate::claim_grant(GateWait& wait) {
  wait.state = GateWait::State::none;
  wait.slot = {};
  return RunSlot(shared_from_this());
}

void RunGate::drop_wait(GateWait& wait) {
  auto state = std::exchange(wait.state, GateWait::State::none);
  auto rx = std::move(wait.slot);
  if (state == GateWait::State::granted) {
    release_one();
    return;
  }
  if (state != GateWait::State::waiting) return;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.seq == wait.seq; });
    if (it != waiters_.end()) {
      waiters_.erase(it);
      return;
    }
  }
  // The entry is gone: a slot was sent meanwhile (or is being sent); hand it on.
  if (rx.ready() && rx.recv_blocking()) release_one();
}

std::size_t RunGate::waiters_ahead(uint64_t seq) const {
  std::lock_guard lock(mutex_);
  auto self = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.seq == seq; });
  if (self == waiters_.end()) return 0;
  return static_cast<std::size_t>(
      std::count_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return before(w, *self); }));
}

void RunGate::release_one() {
  std::lock_guard lock(mutex_);
  release_locked();
}

void RunGate::release_locked() {
  if (limit_ == 0 || limit_ >= in_use_) {
    while (!waiters_.empty()) {
      auto it = std::min_element(waiters_.begin(), waiters_.end(), before);
      auto sender = std::move(it->slot_sender);
      waiters_.erase(it);
      if (sender.send(true)) return;  // the slot changed hands
    }
  }
  if (in_use_ > 0) in_use_ -= 1;
}

}  // namespace pellakin::core
