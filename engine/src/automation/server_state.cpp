#include "engine/src/automation/server_state.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

namespace pellakin::automation {
namespace asio = boost::asio;

// A channel of one slot used as a lock: a send fills the slot (or waits, in arrival order, until
// it is free), a receive frees it.
struct ListenerSlot::Gate {
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel{rt::executor(), 1};
};

ListenerSlot::ListenerSlot() : gate_(std::make_unique<Gate>()) {}
ListenerSlot::~ListenerSlot() = default;

ListenerSlot::Held::~Held() {
  if (slot_) slot_->gate_->channel.try_receive([](boost::system::error_code) {});
}

rt::Task<ListenerSlot::Held> ListenerSlot::lock() {
  auto send = gate_->channel.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_await std::move(send);
  co_return Held(this);
}

}  // namespace pellakin::automation
