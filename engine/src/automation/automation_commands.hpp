#pragma once
// The automation API's switch: the settings view the commands answer, the connection files that
// scripts read the address and token from, the three commands and the start at serve.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/automation/server_state.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::automation {

struct AutomationSettings {
  bool enabled = false;
  std::optional<uint16_t> port;
  std::optional<std::string> token;
  std::optional<std::string> base_url;
  std::optional<std::string> feed_url;
  std::vector<std::string> agent_ids;
  std::optional<std::string> files_dir;
};

// The token and addresses only while the server is on with a valid port.
Result<AutomationSettings> load_automation_settings(core::Core& core);
std::string automation_settings_json(const AutomationSettings& settings);

// The files exist exactly when the view is on with a token and an address; failures are printed.
void write_automation_files(core::Core& core);
void remove_automation_files(const std::filesystem::path& dir);

// Starts the listener when `automationEnabled` is "true" ("automation API not started: {}" on
// standard error when it cannot), then writes or removes the connection files.
rt::Task<void> start_automation_at_serve(std::shared_ptr<AutomationServerState> state);
// Ends the listener at shutdown and removes the connection files.
rt::Task<void> stop_automation_at_serve(std::shared_ptr<AutomationServerState> state);

Result<dispatch::BlockingJob> get_automation_command(const dispatch::CommandContext& ctx, const dispatch::Args&);

Result<dispatch::BlockingJob> set_automation_agent_command(const dispatch::CommandContext& ctx,
                                                           dispatch::AgentSwitchRequest r);

struct SetAutomationRequest {
  bool enabled = false;
  bool rotate_token = false;
};
inline constexpr auto set_automation_args = dispatch::arg_fields<SetAutomationRequest>({
    dispatch::arg<&SetAutomationRequest::enabled>("enabled"),
    dispatch::arg<&SetAutomationRequest::rotate_token>("rotate_token", dispatch::ArgNeed::optional),
});
rt::Task<dispatch::CommandReply> set_automation_command(dispatch::CommandContext ctx, SetAutomationRequest r);

}  // namespace pellakin::automation
