#include "engine/src/connector/connector_task.hpp"

#include "engine/src/rt/local_runtime.hpp"

namespace pellakin::connector {

rt::Task<ConnectorTaskEnd> connector_task(ConnectorState state, rt::StopSignalPtr stop) {
  co_await stop->wait();
  co_return ConnectorTaskEnd{std::move(state), false, 0};
}

ConnectorTaskHandle spawn_connector_task(const rt::asio::any_io_executor& runtime, ConnectorState state,
                                         rt::StopSignalPtr stop, std::shared_ptr<core::Notify> ended) {
  ConnectorTaskHandle handle{std::move(ended)};
  rt::spawn_at(runtime, [](ConnectorState state, rt::StopSignalPtr stop, ConnectorTaskHandle handle) -> rt::Task<void> {
    try {
      auto running = connector_task(std::move(state), std::move(stop));
      *handle.end = co_await std::move(running);
    } catch (...) {
      // A failed task leaves no state behind; the starter treats it as an unexpected end.
    }
    *handle.finished = true;
    handle.ended->notify_one();
  }(std::move(state), std::move(stop), handle));
  return handle;
}

}  // namespace pellakin::connector
