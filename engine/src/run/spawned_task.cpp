#include "engine/src/run/spawned_task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>

namespace pellakin::run {

void AbortHandle::abort() {
  // The signal is only touched on the task's own strand.
  auto self = shared_from_this();
  rt::asio::post(strand_, [self] { self->signal_.emit(rt::asio::cancellation_type::terminal); });
}

SpawnedTask spawn_abortable(rt::Task<void> task) {
  namespace asio = rt::asio;
  auto handle = std::make_shared<AbortHandle>(asio::make_strand(rt::executor()));
  auto [tx, rx] = core::one_shot<bool>();
  auto sender = std::make_shared<core::OneShotSender<bool>>(std::move(tx));
  // The handler keeps the handle (and so the signal its slot lives in) until the task ends.
  auto done = [sender, handle](std::exception_ptr e) { sender->send(!e); };
  rt::spawn_on(handle->strand(), std::move(task), asio::bind_cancellation_slot(handle->signal().slot(), std::move(done)));
  return {handle, std::move(rx)};
}

}  // namespace pellakin::run
