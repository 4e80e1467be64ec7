#pragma once
// The machine part of a sync cycle, while the service asks for it: a status read of claude, gh
// and codex at most once a minute, the service's sign-in asks handled once each, the device
// sign-ins watched, the engine of the service's agents set by what is signed in, and stale
// model lists refreshed. Everything slow runs beside the cycle and reports through
// `MachineWork`.
#include "base/rt/runtime.hpp"
#include "engine/src/connector/connector_state.hpp"
#include "engine/src/connector/sync_data.hpp"
#include "engine/src/connector_sync/machine_work.hpp"

namespace pellakin::connector {

void machine_step(ConnectorState& state, const SyncData& data);

// The bodies, each run on the blocking pool; each clears its busy flag last, whatever happened.
void cli_login_refresh_body(core::CorePtr core, std::shared_ptr<MachineWork> work, int64_t now_ms);
enum class LoginTool { claude, github, codex };
void login_body(core::CorePtr core, std::shared_ptr<MachineWork> work, LoginTool tool, LoginAsk ask);
void login_done_body(core::CorePtr core, std::shared_ptr<MachineWork> work, LoginTool tool, std::string ask_id);

// A driver's failure text as the service is shown it: masked, trimmed, at most 299 characters
// and "…".
std::string login_failure_text(std::string_view message);

}  // namespace pellakin::connector
