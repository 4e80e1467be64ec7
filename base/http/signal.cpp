#include "base/http/signal.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace pellakin::http {

struct ShutdownSignal::State {
  mutable std::mutex mutex;  // guards callbacks and fired
  std::list<std::function<void()>> callbacks;
  std::atomic<bool> fired{false};
};

ShutdownSignal::ShutdownSignal() : state_(std::make_shared<State>()) {}

void ShutdownSignal::fire() {
  std::lock_guard lock(state_->mutex);
  if (state_->fired.exchange(true)) return;
  // Run under the lock so that no callback runs after its subscription was dropped.
  for (auto& f : state_->callbacks) f();
}

bool ShutdownSignal::fired() const { return state_->fired.load(); }

ShutdownSignal::Subscription ShutdownSignal::subscribe(std::function<void()> f) const {
  Subscription sub;
  std::unique_lock lock(state_->mutex);
  if (state_->fired.load()) {
    lock.unlock();
    f();
    return sub;
  }
  sub.state_ = state_;
  sub.it_ = state_->callbacks.insert(state_->callbacks.end(), std::move(f));
  return sub;
}

ShutdownSignal::Subscription& ShutdownSignal::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    this->~Subscription();
    state_ = std::move(o.state_);
    it_ = o.it_;
  }
  return *this;
}

ShutdownSignal::Subscription::~Subscription() {
  if (!state_) return;
  // The last reference may be ours: it goes only after the lock, never while it is held.
  auto state = std::exchange(state_, nullptr);
  std::lock_guard lock(state->mutex);
  state->callbacks.erase(it_);
}

struct PermitPool::State {
  std::atomic<uint64_t> free;
  std::mutex shares_mutex;  // guards shares
  std::map<std::string, uint64_t, std::less<>> shares;  // permits held by each holder
  explicit State(uint64_t n) : free(n) {}
};

PermitPool::PermitPool(uint64_t permits) : state_(std::make_shared<State>(permits)) {}

std::optional<PermitPool::Permit> PermitPool::try_take(uint64_t n) const {
  uint64_t have = state_->free.load();
  do {
    if (have < n) return std::nullopt;
  } while (!state_->free.compare_exchange_weak(have, have - n));
  Permit p;
  p.state_ = state_;
  p.n_ = n;
  return p;
}

std::optional<PermitPool::Permit> PermitPool::try_take(uint64_t n, const std::string& holder, uint64_t share) const {
  std::lock_guard lock(state_->shares_mutex);
  auto it = state_->shares.find(holder);
  uint64_t held = it == state_->shares.end() ? 0 : it->second;
  if (n > share || held > share - n) return std::nullopt;
  auto permit = try_take(n);
  if (!permit) return std::nullopt;
  if (n > 0) {
    state_->shares[holder] = held + n;
    permit->holder_ = holder;
  }
  return permit;
}

uint64_t PermitPool::available() const { return state_->free.load(); }

PermitPool::Permit& PermitPool::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    n_ = o.n_;
    holder_ = std::move(o.holder_);
    o.n_ = 0;
  }
  return *this;
}

void PermitPool::Permit::release() {
  if (state_ && n_ > 0) {
    if (!holder_.empty()) {
      std::lock_guard lock(state_->shares_mutex);
      if (auto it = state_->shares.find(holder_); it != state_->shares.end() && (it->second -= n_) == 0)
        state_->shares.erase(it);
      holder_.clear();
    }
    state_->free.fetch_add(n_);
  }
  n_ = 0;
  state_.reset();
}

}  // namespace pellakin::http
