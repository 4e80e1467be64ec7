#include "engine/src/voice/voice_gate.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "engine/src/core/core.hpp"

namespace pellakin::voice {
namespace {

namespace asio = boost::asio;

struct GateWaiter {
  GateWaiter(asio::any_io_executor ex, const core::Core* owner)
      : executor(ex), timer(ex, asio::steady_timer::time_point::max()), owner(owner) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;  // touched only on `executor`
  const core::Core* owner;   // whose shutdown refuses it
  bool granted = false;      // under the gate's lock
};

struct VoiceGateState {
  std::mutex mutex;
  bool busy = false;
  // The engine states shut down: held weakly, so a state opened later at the same address is
  // not taken for one of them (its control block cannot be the kept one's).
  std::vector<std::weak_ptr<const core::Core>> closed;
  std::deque<std::shared_ptr<GateWaiter>> queue;
};

// Whether `owner` was shut down. Called with the lock held.
bool closed_for(VoiceGateState& gate, const core::Core* owner) {
  return std::any_of(gate.closed.begin(), gate.closed.end(),
                     [&](const std::weak_ptr<const core::Core>& c) { return c.lock().get() == owner; });
}

VoiceGateState& voice_gate_state() {
  static VoiceGateState gate;
  return gate;
}

// Hands the permit to the first waiter, or frees it. Called with the lock held.
void pass_voice_permit(VoiceGateState& gate) {
  if (gate.queue.empty()) {
    gate.busy = false;
    return;
  }
  auto next = gate.queue.front();
  gate.queue.pop_front();
  next->granted = true;
  asio::post(next->executor, [next] { next->timer.expires_at(asio::steady_timer::time_point::min()); });
}

// Leaves the queue when the waiting task is dropped; a permit granted meanwhile goes on.
struct QueuedWaiterGuard {
  std::shared_ptr<GateWaiter> waiter;
  bool done = false;
  ~QueuedWaiterGuard() {
    if (done) return;
    auto& gate = voice_gate_state();
    std::lock_guard lock(gate.mutex);
    if (waiter->granted) {
      pass_voice_permit(gate);
      return;
    }
    std::erase(gate.queue, waiter);
  }
};

constexpr const char* kVoiceGateClosed = "The voice engine is shutting down";

}  // namespace

VoicePermit::~VoicePermit() {
  if (!held_) return;
  auto& gate = voice_gate_state();
  std::lock_guard lock(gate.mutex);
  pass_voice_permit(gate);
}

rt::Task<Result<VoicePermit>> acquire_voice_gate(const core::Core& owner) {
  auto& gate = voice_gate_state();
  auto waiter = std::make_shared<GateWaiter>(co_await asio::this_coro::executor, &owner);
  {
    std::lock_guard lock(gate.mutex);
    if (closed_for(gate, &owner)) co_return fail(kVoiceGateClosed);
    if (!gate.busy && gate.queue.empty()) {
      gate.busy = true;
      VoicePermit permit;
      permit.held_ = true;
      co_return permit;
    }
    gate.queue.push_back(waiter);
  }
  QueuedWaiterGuard guard{waiter};
  for (;;) {
    auto waited = waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(waited);
    std::lock_guard lock(gate.mutex);
    if (waiter->granted) break;
    if (closed_for(gate, waiter->owner)) {
      guard.done = true;
      std::erase(gate.queue, waiter);
      co_return fail(kVoiceGateClosed);
    }
  }
  guard.done = true;
  VoicePermit permit;
  permit.held_ = true;
  co_return permit;
}

void close_voice_gate(const core::Core& owner) {
  auto& gate = voice_gate_state();
  std::lock_guard lock(gate.mutex);
  std::erase_if(gate.closed, [](const std::weak_ptr<const core::Core>& c) { return c.expired(); });
  gate.closed.push_back(owner.weak_from_this());
  for (const auto& waiter : gate.queue) {
    if (waiter->owner != &owner) continue;
    asio::post(waiter->executor, [waiter] { waiter->timer.expires_at(asio::steady_timer::time_point::min()); });
  }
}

}  // namespace pellakin::voice
