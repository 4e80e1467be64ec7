#include "engine/src/rt/stop_signal.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

namespace pellakin::rt {

void StopSignal::set() {
  std::list<std::function<void()>> run;
  {
    std::lock_guard lock(mutex_);
    if (set_) return;
    set_ = true;
    run.swap(callbacks_);
  }
  for (auto& f : run) f();
}

bool StopSignal::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

uint64_t StopSignal::version() const { return is_set() ? 1 : 0; }

void StopSignal::on_set(std::function<void()> f) {
  {
    std::lock_guard lock(mutex_);
    if (!set_) {
      callbacks_.push_back(std::move(f));
      return;
    }
  }
  f();
}

Task<void> StopSignal::wait() {
  auto exec = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(exec, asio::steady_timer::time_point::max());
  on_set([timer, exec] { asio::post(exec, [timer] { timer->cancel(); }); });
  while (!is_set()) {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace pellakin::rt
