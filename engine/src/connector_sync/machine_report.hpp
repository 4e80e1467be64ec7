#pragma once
// The machine part of the sync request: how the three agent programs stand (installed, signed
// in, the service's sign-in asks) and how much of the providers' usage windows is used.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json/json.hpp"
#include "engine/src/connector_sync/machine_work.hpp"
#include "engine/src/core/run_registries.hpp"

namespace pellakin::connector {

struct ToolState {
  std::optional<std::string> user;
  bool installed = false;
  bool signed_in = false;
};

// {installed, signed_in, user} and, for an outcome, "login" with its "state" ("code" with the
// device page and code, "done", or "failed" with the error).
Json cli_state_json(const ToolState& tool, const std::optional<LoginOutcome>& flow);

// At most 8, the last seen first.
Json usage_windows_json(const std::string& provider, const core::WindowMap& windows);

// Adds "claude", "github", "codex" and (when not empty) "plan" to the body, once every tool's
// status was read; nothing otherwise.
void add_machine_section(Json& body, const CliLoginState& login, core::UsageWindows& windows);

}  // namespace pellakin::connector
