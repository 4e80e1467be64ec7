#include "engine/src/rt/stop_signal.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

namespace pellakin::rt {

void StopSignal::set() {
  std::list<std::pair<uint64_t, std::function<void()>>> run;
  {
    std::lock_guard lock(mutex_);
    if (set_) return;
    set_ = true;
    run.swap(callbacks_);
  }
  for (auto& [id, f] : run) f();
}

bool StopSignal::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

uint64_t StopSignal::version() const { return is_set() ? 1 : 0; }

uint64_t StopSignal::subscribe(std::function<void()> f) {
  {
    std::lock_guard lock(mutex_);
    if (!set_) {
      uint64_t id = next_id_++;
      callbacks_.emplace_back(id, std::move(f));
      return id;
    }
  }
  f();
  return 0;
}

void StopSignal::drop(uint64_t id) {
  std::lock_guard lock(mutex_);
  if (set_) return;  // the set has taken the list
  std::erase_if(callbacks_, [id](const auto& entry) { return entry.first == id; });
}

void StopSignal::on_set(std::function<void()> f) { subscribe(std::move(f)); }

// test counter
std::size_t StopSignal::pending_callbacks() const {
  std::lock_guard lock(mutex_);
  return callbacks_.size();
}

Task<void> StopSignal::wait() {
  auto exec = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(exec, asio::steady_timer::time_point::max());
  // A waiter that ends first (a lost race) takes its callback away, so a long-lived signal
  // raced in a loop does not pile them up.
  struct Unsubscribe {
    StopSignal* signal;
    uint64_t id;
    ~Unsubscribe() {
      if (id) signal->drop(id);
    }
  } unsubscribe{this, subscribe([timer, exec] { asio::post(exec, [timer] { timer->cancel(); }); })};
  while (!is_set()) {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace pellakin::rt
