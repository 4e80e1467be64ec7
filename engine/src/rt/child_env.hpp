#pragma once
// What every outside program's environment loses (and gains) before it starts.
#include <string_view>

#include "base/process/process.hpp"

namespace pellakin::rt {

// Removes the service connector's variables (CORVESSA_URL, CORVESSA_RUNNER_TOKEN and every
// name beginning CORVESSA_ or PELLAKIN_CONNECTOR_). For git, gh and other trusted tools.
void strip_service_env(process::Command& command);

// Whether scrub_child_env removes the variable: the allocator variable, the service variables,
// GitHub tokens, password-manager sessions (OP_SESSION_*) and the vault's master key.
bool scrubbed_from_children(std::string_view name);

// The general clean-up for programs that run code of their own: the allocator variable, the
// service variables, GitHub tokens, password-manager sessions and the vault's master key.
void scrub_child_env(process::Command& command);

// Asks agent programs not to send usage data, error reports or surveys.
void set_no_telemetry_env(process::Command& command);

}  // namespace pellakin::rt
