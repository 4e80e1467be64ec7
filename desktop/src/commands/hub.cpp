#include "desktop/src/commands/hub.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/src/account/notification_state.hpp"
#include "desktop/src/account/project_list.hpp"
#include "desktop/src/account/sign_in_state.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/runner/engine_supervisor.hpp"
#include "desktop/src/tracker/service_sync/time_state.hpp"
#include "desktop/src/video/capture/status.hpp"
#include "desktop/src/video/video_state.hpp"
#include "desktop/src/voice/clone/clone_state.hpp"
#include "desktop/src/voice/voice_state.hpp"

namespace pellakin::desktop {
namespace {

bool state_registered(Shell& shell, SharedState state) {
  auto& m = shell.managed();
  switch (state) {
    case SharedState::app: return m.get<AppState>() != nullptr;
    case SharedState::account: return m.get<AccountState>() != nullptr;
    case SharedState::notifications: return m.get<NotificationState>() != nullptr;
    case SharedState::sign_in: return m.get<SignInState>() != nullptr;
    case SharedState::projects: return m.get<ProjectListState>() != nullptr;
    case SharedState::upload: return m.get<UploadState>() != nullptr;
    case SharedState::time: return m.get<tracker::TimeState>() != nullptr;
    case SharedState::voice: return m.get<voice::VoiceState>() != nullptr;
    case SharedState::video: return m.get<video::VideoState>() != nullptr;
    case SharedState::voice_clone: return m.get<voice::clone::VoiceCloneState>() != nullptr;
    case SharedState::capture: return m.get<video::capture::CaptureState>() != nullptr;
    case SharedState::supervisor: return m.get<runner::EngineSupervisor>() != nullptr;
    case SharedState::window: return true;
  }
  return false;
}

bool absent_allowed(ArgType type) { return type == ArgType::optional_text || type == ArgType::owned; }

void reply_caught(const ReplyChannel& reply, const std::string& name, const std::exception_ptr& e) {
  reply.send(std::unexpected(fmt::format("command {} failed: {}", name, rt::describe_exception(e))));
}

Result<Json> run_sync_body(const SyncBody& body, const CommandInputs& inputs) {
  try {
    return body(inputs);
  } catch (...) {
    return std::unexpected(fmt::format("command failed: {}", rt::describe_exception(std::current_exception())));
  }
}

rt::Task<void> run_async_command(Shell* shell, const CommandSpec* spec, CommandBody body, InvokeCall call) {
  const std::string name(spec->name);
  if (auto refused = read_command_inputs(*shell, *spec, call.args)) {
    call.reply.send(std::unexpected(*refused));
    co_return;
  }
  CommandInputs inputs(*shell, call.window, std::move(call.args), spec->name, spec->args);
  try {
    if (auto* task_body = std::get_if<AsyncBody>(&body)) {
      auto task = (*task_body)(std::move(inputs));
      auto out = co_await std::move(task);
      call.reply.send(std::move(out));
    } else {
      auto job = [sync = std::get<SyncBody>(std::move(body)), inputs = std::move(inputs)] {
        return run_sync_body(sync, inputs);
      };
      auto out = co_await rt::run_blocking(std::move(job));
      call.reply.send(std::move(out));
    }
  } catch (...) {
    reply_caught(call.reply, name, std::current_exception());
  }
}

}  // namespace

std::optional<std::string> read_command_inputs(Shell& shell, const CommandSpec& spec, const Json& args) {
  for (auto state : spec.states)
    if (!state_registered(shell, state))
      return fmt::format("command {} needs the state {}, which is not registered", spec.name, state_name(state));
  auto wrapped = [&](const ArgSpec& arg, const std::string& inner) {
    return fmt::format("invalid args `{}` for command `{}`: {}", arg.key, spec.name, inner);
  };
  for (const auto& arg : spec.args) {
    auto it = args.is_object() ? args.find(std::string(arg.key)) : args.end();
    if (!args.is_object() || it == args.end()) {
      if (absent_allowed(arg.type)) continue;
      return wrapped(arg, fmt::format("command {} missing required key {}", spec.name, arg.key));
    }
    // A channel given as text of another form is the shell's own refusal, not the reader's.
    if (arg.type == ArgType::progress && it->is_string() && !is_channel_handle(*it))
      return fmt::format("invalid channel value `{}`, expected a string in the form `{}ID`",
                         it->get_ref<const std::string&>(), kChannelPrefix);
    if (auto bad = arg_type_error(*it, arg.type)) return wrapped(arg, *bad);
  }
  return std::nullopt;
}

CommandHub::CommandHub() : CommandHub(command_table()) {}

CommandHub::CommandHub(std::span<const CommandSpec> rows) {
  for (const auto& row : rows) {
    const bool plain = std::holds_alternative<SyncBody>(row.body);
    const bool has_body = plain ? bool(std::get<SyncBody>(row.body)) : bool(std::get<AsyncBody>(row.body));
    if (!has_body) throw std::logic_error(fmt::format("command {} has no body", row.name));
    if (!plain && row.kind != CommandKind::async)
      throw std::logic_error(fmt::format("command {} is not asynchronous but its body is a task", row.name));
    rows_.emplace(row.name, &row);
  }
}

bool CommandHub::dispatch(Shell& shell, InvokeCall call) const {
  auto it = rows_.find(call.command);
  if (it == rows_.end()) return false;
  const CommandSpec* spec = it->second;
  if (spec->kind == CommandKind::async) {
    rt::spawn(run_async_command(&shell, spec, spec->body, std::move(call)));
    return true;
  }
  if (auto refused = read_command_inputs(shell, *spec, call.args)) {
    call.reply.send(std::unexpected(*refused));
    return true;
  }
  CommandInputs inputs(shell, call.window, std::move(call.args), spec->name, spec->args);
  call.reply.send(run_sync_body(std::get<SyncBody>(spec->body), inputs));
  return true;
}

}  // namespace pellakin::desktop
