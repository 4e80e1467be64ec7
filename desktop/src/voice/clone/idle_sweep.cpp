#include "desktop/src/voice/clone/idle_sweep.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/rt/runtime.hpp"
#include "desktop/src/voice/clone/speak_job.hpp"

namespace pellakin::desktop::voice::clone {
namespace {

constexpr auto kAbandonedTake = std::chrono::minutes(5);

rt::Task<void> voice_clone_setup_task(std::shared_ptr<VoiceCloneState> state) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(15));
    co_await timer.async_wait(boost::asio::use_awaitable);
    sweep_idle_voice(*state->slot, state->slot->now());
    // Stopping a recorder joins its thread: never on a runtime thread. Named first, as g++ 12
    // would destroy a temporary inside the co_await twice.
    auto look = rt::run_blocking([state] { return drop_abandoned_take(*state, state->slot->now()); });
    (void)co_await std::move(look);
  }
}

}  // namespace

bool drop_abandoned_take(VoiceCloneState& state, VoiceClock::time_point now) {
  std::optional<VoiceRecording> dropped;
  {
    std::lock_guard lock(state.recording_mutex);
    if (!state.recording || !state.recording->recorder.has_ended()) return false;
    auto& seen = state.recording->capped_seen;
    if (!seen) seen = now;
    if (now - *seen < kAbandonedTake) return false;
    dropped = std::move(state.recording);
    state.recording.reset();
  }
  (void)recorder_stop(std::move(dropped->recorder));
  return true;
}

void spawn_voice_clone_setup(std::shared_ptr<VoiceCloneState> state) { rt::spawn(voice_clone_setup_task(std::move(state))); }

}  // namespace pellakin::desktop::voice::clone
