#include "desktop/src/voice/clone/idle_sweep.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/rt/runtime.hpp"
#include "desktop/src/voice/clone/speak_job.hpp"

namespace pellakin::desktop::voice::clone {
namespace {

rt::Task<void> voice_clone_setup_task(std::shared_ptr<VoiceSlot> slot) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(15));
    co_await timer.async_wait(boost::asio::use_awaitable);
    sweep_idle_voice(*slot, slot->now());
  }
}

}  // namespace

void spawn_voice_clone_setup(std::shared_ptr<VoiceSlot> slot) { rt::spawn(voice_clone_setup_task(std::move(slot))); }

}  // namespace pellakin::desktop::voice::clone
