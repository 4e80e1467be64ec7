#include "engine/src/remote/pair_throttle.hpp"

namespace pellakin::remote {

bool PairThrottle::blocked(const boost::asio::ip::address& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end() || !it->second.blocked_until) return false;
  if (*it->second.blocked_until > now) return true;
  entries_.erase(it);
  return false;
}

void PairThrottle::note(const boost::asio::ip::address& address, bool failed, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!failed) {
    entries_.erase(address);
    return;
  }
  if (entries_.size() > purge_above) {
    std::erase_if(entries_, [&](const auto& kv) { return !kv.second.blocked_until || *kv.second.blocked_until <= now; });
  }
  Entry& e = entries_[address];
  if (++e.wrong > max_wrong) {
    e.wrong = 0;
    e.blocked_until = now + block_for;
  }
}

std::size_t PairThrottle::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace pellakin::remote
