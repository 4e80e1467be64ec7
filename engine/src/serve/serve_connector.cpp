#include "engine/src/serve/serve_connector.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/text/utf8.hpp"

#include "engine/src/connector_sync/leaving_sync.hpp"
#include "engine/src/rt/console.hpp"
#include "engine/src/rt/text_rules.hpp"

namespace pellakin::serve {

std::optional<ServeConnector> start_serve_connector(const core::CorePtr& core,
                                                    const connector::ServiceUrlOutcome& service) {
  const auto* address = std::get_if<connector::ServiceAddress>(&service);
  if (!address) return std::nullopt;
  std::string host = connector::url_without_scheme(address->origin);
  std::fprintf(stderr, "connector: syncing with %s\n", host.c_str());
  connector::remember_service_host(host);
  auto transport = std::make_shared<const connector::ConnectorTransport>(
      connector::ConnectorTransport{address->origin, address->token, core->child_path.snapshot()});
  auto log = std::make_shared<const connector::LogSink>(rt::log_line_sink);
  auto state = connector::new_connector_state(core, transport, address->token, log);
  const char* allow_full = std::getenv("PELLAKIN_CONNECTOR_ALLOW_FULL");
  state.allow_full = allow_full && text::trim(allow_full) == "1";
  ServeConnector out{{std::make_shared<core::Notify>()}, rt::StopSignal::create()};
  out.handle = connector::spawn_connector_task(rt::executor(), std::move(state), out.stop, out.handle.ended);
  return out;
}

rt::Task<void> stop_serve_connector(ServeConnector connector) {
  connector.stop->set();
  while (!*connector.handle.finished) co_await connector.handle.ended->async_wait();
  auto& end = *connector.handle.end;
  if (!end) co_return;
  auto leaving = connector::leaving_sync(end->state, !end->refused);
  co_await std::move(leaving);
}

}  // namespace pellakin::serve
