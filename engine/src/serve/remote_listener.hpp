#pragma once
// The "remote" listener of the serve host: the web app folder, the socket, the web server.
#include <functional>
#include <filesystem>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/rt/stop_signal.hpp"
#include "engine/src/serve/serve_options.hpp"

namespace pellakin::core {
class EventHub;
}
namespace pellakin::automation {
struct AutomationServerState;
}

namespace pellakin::serve {

// `--dist` when given (it must hold an index.html), else PELLAKIN_DIST, else "dist" beside the
// executable. Never the current folder: a web app found there would be served to every device.
Result<std::optional<std::filesystem::path>> find_web_root(const std::optional<std::string>& dist);

// Binds the listener, records `remote.listen`, starts the web server; the banner's description
// ("http://ADDR:PORT (web app DIR)" or "(no web app)").
rt::Task<Result<std::string>> start_remote_listener(const ServeOptions& options, core::CorePtr core,
                                                   std::shared_ptr<core::EventHub> hub, rt::StopSignalPtr stop,
                                                   std::shared_ptr<automation::AutomationServerState> listeners,
                                                   std::function<bool()> trust_forwarded);

}  // namespace pellakin::serve
