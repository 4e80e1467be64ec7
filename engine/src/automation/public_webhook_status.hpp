#pragma once
// What the web interface shows of public webhooks: the settings, the listener, the tunnel and
// the listener's counts.
#include <string>

#include "base/core/result.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::automation {

struct AutomationServerState;

// The status object's JSON text. Without a server state (no serve host) nothing listens and
// the tunnel reads "off".
Result<std::string> public_webhook_status(core::Core& core, AutomationServerState* server);

}  // namespace pellakin::automation
