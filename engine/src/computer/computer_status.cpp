#include "engine/src/computer/computer_status.hpp"

#include "engine/src/computer/computer_backend.hpp"
#include "engine/src/computer/tool_entry.hpp"
#include "engine/src/computer/tool_states.hpp"
#include "base/record/record_fields.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::computer {

namespace {

constexpr record::Field<ComputerStatus> computer_status_fields[] = {
    {"installed", &ComputerStatus::installed}, {"accessibility", &ComputerStatus::accessibility},
    {"screenRecording", &ComputerStatus::screen_recording}, {"microphone", &ComputerStatus::microphone},
    {"enabled", &ComputerStatus::enabled}, {"active", &ComputerStatus::active}, {"stopped", &ComputerStatus::stopped},
    {"stepsUsed", &ComputerStatus::steps_used}, {"maxSteps", &ComputerStatus::max_steps},
    {"error", &ComputerStatus::error},
};

}  // namespace

Json computer_status_json(const ComputerStatus& s) { return record::to_json<ComputerStatus>(s, computer_status_fields); }

rt::Task<Result<ComputerStatus>> gather_computer_status(core::CorePtr core, std::string agent_id,
                                                        std::optional<agent::Agent> effective) {
  // Each job is named before its co_await: g++ 12 destroys a temporary inside one twice.
  auto load = [core, agent_id, effective] {
    auto found = effective ? effective : core::get_agent(*core, agent_id);
    auto running = newest_running_task_of(*core, agent_id);
    return std::make_pair(found, running ? std::optional<int64_t>(running->first) : std::nullopt);
  };
  auto loaded = co_await rt::run_blocking(std::move(load));
  if (!loaded || !loaded->first) co_return fail("agent not found");
  std::optional<agent::Agent>* agent = &loaded->first;
  const std::optional<int64_t> running = loaded->second;
  auto backend = core->computer.backend;

  // The outer result fails only when the job itself ended abnormally.
  auto ask = [backend] {
    return std::optional<Result<PermissionState>>(backend ? backend->permission_state()
                                                          : Result<PermissionState>(PermissionState{}));
  };
  auto permissions = co_await rt::run_blocking(std::move(ask));
  if (!permissions) co_return fail("the computer action failed");
  auto check = [backend] { return backend && backend->helper_available(); };
  auto installed = co_await rt::run_blocking(std::move(check));

  ComputerStatus status;
  status.installed = installed.value_or(false);
  const Result<PermissionState>& answer = **permissions;
  if (answer) {
    status.accessibility = answer->accessibility;
    status.screen_recording = answer->screen_recording;
    status.microphone = answer->microphone;
  } else {
    status.error = answer.error();
  }
  with_agent_state(*core, agent_id, [&](AgentComputerState& s) {
    status.steps_used = running && s.task == running ? s.actions_taken : 0;
    status.stopped = running && s.stopped_task == running;
  });
  const agent::Agent& a = **agent;
  status.enabled = a.computer.enabled;
  status.active = agent::runs_use_computer(a);
  status.max_steps = a.computer.max_steps;
  co_return status;
}

rt::Task<dispatch::CommandReply> computer_status_command(dispatch::CommandContext ctx, dispatch::AgentRequest r) {
  auto gathering = gather_computer_status(ctx.core, std::move(r.agent_id));
  auto status = co_await std::move(gathering);
  if (!status) co_return std::unexpected(status.error());
  co_return json::write(computer_status_json(*status));
}

}  // namespace pellakin::computer
