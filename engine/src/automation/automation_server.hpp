#pragma once
// The automation API's listener on 127.0.0.1: its start and stop, the accept loop with its 64
// connection permits, and the handling of one request per connection from the first byte to the
// closed socket under its time and size limits.
#include <memory>

#include "base/core/result.hpp"
#include "engine/src/automation/server_state.hpp"

namespace pellakin::automation {

// Binds the stored port (any other when it is taken or unset), stores the chosen one and starts
// the accept loop; nothing when one runs. The caller holds the automation slot's lock.
rt::Task<Status> start_automation_listener(std::shared_ptr<AutomationServerState> state);
// Ends the accept loop, if one runs, and waits until it has ended; connections being served
// finish. The caller holds the automation slot's lock.
rt::Task<void> stop_automation_listener(std::shared_ptr<AutomationServerState> state);

}  // namespace pellakin::automation
