#include "engine/src/remote/device_streams.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace pellakin::remote {

struct DeviceStreams::State {
  struct Stream {
    uint64_t id;
    std::function<void()> end;
  };
  std::mutex mutex;  // guards next_id and open
  uint64_t next_id = 1;
  std::map<std::string, std::deque<Stream>, std::less<>> open;  // oldest first
};

DeviceStreams::DeviceStreams() : state_(std::make_shared<State>()) {}

DeviceStreams::Held DeviceStreams::open(const std::string& device_id, std::size_t most,
                                        std::function<void()> end) const {
  Held held;
  std::vector<std::function<void()>> ended;
  {
    std::lock_guard lock(state_->mutex);
    auto& streams = state_->open[device_id];
    held.id_ = state_->next_id++;
    streams.push_back({held.id_, std::move(end)});
    while (streams.size() > std::max<std::size_t>(most, 1)) {
      ended.push_back(std::move(streams.front().end));
      streams.pop_front();
    }
  }
  for (auto& f : ended) f();
  held.state_ = state_;
  held.device_id_ = device_id;
  return held;
}

DeviceStreams::Held& DeviceStreams::Held::operator=(Held&& o) noexcept {
  if (this != &o) {
    this->~Held();
    state_ = std::move(o.state_);
    device_id_ = std::move(o.device_id_);
    id_ = o.id_;
  }
  return *this;
}

DeviceStreams::Held::~Held() {
  if (!state_) return;
  auto state = std::exchange(state_, nullptr);
  std::lock_guard lock(state->mutex);
  auto it = state->open.find(device_id_);
  if (it == state->open.end()) return;
  std::erase_if(it->second, [&](const State::Stream& s) { return s.id == id_; });
  if (it->second.empty()) state->open.erase(it);
}

}  // namespace pellakin::remote
