#include "engine/src/connector_sync/leaving_sync.hpp"

#include <fmt/format.h>

#include "engine/src/connector_sync/runtime_call.hpp"
#include "engine/src/connector_sync/sync_request.hpp"
#include "engine/src/connector_sync/transport.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/rt/sleep.hpp"

namespace pellakin::connector {
rt::Task<void> leaving_sync(ConnectorState& state, bool not_refused, std::chrono::milliseconds limit) {
  if (!not_refused || state.last_sync_refused) co_return;
  Json body = build_sync_request(state, true);
  auto raced = rt::race(post_runtime(state, "runtime/sync", std::move(body)), rt::sleep_for(limit));
  auto done = co_await std::move(raced);
  if (done.index() == 1) {
    connector_log(state, "connector: the leaving sync was not answered in time");
    co_return;
  }
  auto& answer = std::get<0>(done);
  if (answer) co_return;  // dropped unread
  if (answer.error().refused()) {
    connector_log(state,
                  fmt::format("connector: the server refused the leaving sync (HTTP {})", answer.error().refused_status()));
  } else {
    connector_log(state, "connector: the leaving sync failed: " + answer.error().text());
  }
}

}  // namespace pellakin::connector
