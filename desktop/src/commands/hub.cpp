#include "desktop/src/commands/hub.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/src/app/app_state.hpp"
#include "desktop/src/platform/page_calls.hpp"
#include "desktop/src/runner/engine_supervisor.hpp"
#include "desktop/src/video/capture/status.hpp"
#include "desktop/src/video/video_state.hpp"
#include "desktop/src/voice/clone/clone_state.hpp"
#include "desktop/src/voice/voice_state.hpp"

namespace pellakin::desktop {
namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

bool state_registered(Shell& shell, SharedState state) {
  auto& m = shell.managed();
  switch (state) {
    case SharedState::app: return m.get<AppState>() != nullptr;
    case SharedState::voice: return m.get<voice::VoiceState>() != nullptr;
    case SharedState::video: return m.get<video::VideoState>() != nullptr;
    case SharedState::voice_clone: return m.get<voice::clone::VoiceCloneState>() != nullptr;
    case SharedState::capture: return m.get<video::capture::CaptureState>() != nullptr;
    case SharedState::supervisor: return m.get<runner::EngineSupervisor>() != nullptr;
    case SharedState::window: return true;
  }
  return false;
}

bool is_channel(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.starts_with(kChannelPrefix) && s.size() > kChannelPrefix.size() && s.size() <= kChannelPrefix.size() + 15 &&
         s.find_first_not_of("0123456789", kChannelPrefix.size()) == std::string::npos;
}

// The reader's message for a value that is not of the argument's type; nothing when it is.
std::optional<std::string> type_error(const Json& v, ArgType type) {
  switch (type) {
    case ArgType::text:
      return v.is_string() ? std::nullopt : std::optional(json::invalid_type(v, "a string"));
    case ArgType::optional_text:
      return v.is_string() || v.is_null() ? std::nullopt : std::optional(json::invalid_type(v, "a string or null"));
    case ArgType::boolean:
      return v.is_boolean() ? std::nullopt : std::optional(json::invalid_type(v, "a boolean"));
    case ArgType::whole: {
      auto n = json::as_int64(v);
      if (!n) return json::invalid_type(v, "u32");
      if (*n < 0 || *n > int64_t{UINT32_MAX}) return json::invalid_value(v, "u32");
      return std::nullopt;
    }
    case ArgType::texts:
      if (!v.is_array()) return json::invalid_type(v, "a sequence of strings");
      for (const auto& item : v)
        if (!item.is_string()) return json::invalid_type(item, "a string");
      return std::nullopt;
    case ArgType::object:
      return v.is_object() ? std::nullopt : std::optional(json::invalid_type(v, "a map"));
    case ArgType::progress:
      return is_channel(v) ? std::nullopt : std::optional(json::invalid_type(v, "a string"));
    case ArgType::owned:
      return std::nullopt;
  }
  return std::nullopt;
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

rt::Task<void> run_async_command(Shell* shell, const CommandSpec* spec, SyncBody sync, AsyncBody async,
                                 InvokeCall call) {
  const std::string name(spec->name);
  if (auto refused = read_command_inputs(*shell, *spec, call.args)) {
    call.reply.send(std::unexpected(*refused));
    co_return;
  }
  CommandInputs inputs(*shell, call.window, std::move(call.args));
  try {
    if (async) {
      auto task = async(std::move(inputs));
      auto out = co_await std::move(task);
      call.reply.send(std::move(out));
    } else if (sync) {
      auto job = [sync = std::move(sync), inputs = std::move(inputs)] { return run_sync_body(sync, inputs); };
      auto out = co_await rt::run_blocking(std::move(job));
      call.reply.send(std::move(out));
    } else {
      call.reply.send(std::unexpected(not_available_yet(name)));
    }
  } catch (...) {
    reply_caught(call.reply, name, std::current_exception());
  }
}

}  // namespace

void ProgressChannel::send(Json message) const {
  shell_->post_main([shell = shell_, window = window_, id = id_, message = std::move(message)] {
    shell->send_to_channel(window, id, message);
  });
}

ProgressChannel CommandInputs::progress(const char* key) const {
  const auto& v = value(key);
  uint64_t id = 0;
  if (is_channel(v)) id = std::stoull(v.get<std::string>().substr(kChannelPrefix.size()));
  return ProgressChannel(*shell_, window_, id);
}

std::string CommandInputs::text(const char* key) const {
  const auto& v = value(key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::optional<std::string> CommandInputs::optional_text(const char* key) const {
  const auto& v = value(key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

bool CommandInputs::flag(const char* key) const {
  const auto& v = value(key);
  return v.is_boolean() && v.get<bool>();
}

uint32_t CommandInputs::whole(const char* key) const {
  auto n = json::as_int64(value(key));
  return n && *n >= 0 && *n <= int64_t{UINT32_MAX} ? static_cast<uint32_t>(*n) : 0;
}

std::vector<std::string> CommandInputs::texts(const char* key) const {
  std::vector<std::string> out;
  const auto& v = value(key);
  if (v.is_array())
    for (const auto& item : v)
      if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

const Json& CommandInputs::value(const char* key) const {
  static const Json null_value;
  if (!args_.is_object()) return null_value;
  auto it = args_.find(key);
  return it == args_.end() ? null_value : *it;
}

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
    if (arg.type == ArgType::progress && it->is_string() && !is_channel(*it))
      return fmt::format("invalid channel value `{}`, expected a string in the form `{}ID`",
                         it->get_ref<const std::string&>(), kChannelPrefix);
    if (auto bad = type_error(*it, arg.type)) return wrapped(arg, *bad);
  }
  return std::nullopt;
}

void CommandHub::add(std::string_view name, SyncBody body) {
  const auto* spec = find_command(name);
  if (!spec) throw std::logic_error(fmt::format("no command {} in the command table", name));
  bodies_[spec->name].sync = std::move(body);
}

void CommandHub::add_async(std::string_view name, AsyncBody body) {
  const auto* spec = find_command(name);
  if (!spec || spec->kind != CommandKind::async)
    throw std::logic_error(fmt::format("no asynchronous command {} in the command table", name));
  bodies_[spec->name].async = std::move(body);
}

bool CommandHub::dispatch(Shell& shell, InvokeCall call) const {
  const auto* spec = find_command(call.command);
  if (!spec) return false;
  Body body;
  if (auto it = bodies_.find(spec->name); it != bodies_.end()) body = it->second;
  if (spec->kind == CommandKind::async) {
    auto task = run_async_command(&shell, spec, std::move(body.sync), std::move(body.async), std::move(call));
    rt::spawn(std::move(task));
    return true;
  }
  if (auto refused = read_command_inputs(shell, *spec, call.args)) {
    call.reply.send(std::unexpected(*refused));
    return true;
  }
  if (!body.sync) {
    call.reply.send(std::unexpected(not_available_yet(call.command)));
    return true;
  }
  CommandInputs inputs(shell, call.window, std::move(call.args));
  call.reply.send(run_sync_body(body.sync, inputs));
  return true;
}

}  // namespace pellakin::desktop
