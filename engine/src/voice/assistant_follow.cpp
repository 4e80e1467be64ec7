#include "engine/src/voice/assistant_follow.hpp"

#include <nlohmann/json.hpp>
#include <thread>

#include "engine/src/agent/computer_command.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/load_settings.hpp"

namespace pellakin::voice {

void sync_voice_assistant(const core::CorePtr& core) {
  auto settings = core::load_settings(*core);
  if (!settings) return;
  auto& slots = core->assistant;
  slots.agent.with([&](auto& agent) { agent = settings->assistant_agent_id; });
  const bool active = settings->assistant_agent_id.has_value() && settings->assistant_enabled;

  const bool progress = settings->assistant_speak_progress;
  slots.progress.with([&](core::AssistantSlots::ProgressSpeech& p) {
    if (active && progress)
      p = {.on = true, .voice = settings->assistant_voice, .rate = settings->assistant_speak_rate};
    else
      p = {};
  });

  std::shared_ptr<core::AssistantTask> ended;
  slots.task.with([&](std::shared_ptr<core::AssistantTask>& task) {
    if (active && task) {
      // A loop that ended by itself (a failed reload, say) is started again.
      if (!task->settings_changed() && slots.start) task = slots.start(core);
    } else if (active) {
      if (slots.start) task = slots.start(core);
    } else if (task) {
      ended = std::move(task);
      task.reset();
    }
  });
  // Outside the slot's lock: stopping publishes events.
  if (ended) stop_voice_assistant(*core, ended);
}

void stop_voice_assistant(core::Core& core, const std::shared_ptr<core::AssistantTask>& task) {
  core.assistant.follow.with([](std::shared_ptr<void>& follow) { follow.reset(); });
  if (task) task->stop();
  Json state = Json::object();
  state["state"] = "off";
  state["detail"] = nullptr;
  core::emit_event_json(core, "assistant://state", state);
}

void on_stop_hotkey(const std::weak_ptr<core::Core>& weak, bool flag) {
  if (flag) return;
  auto core = weak.lock();
  if (!core) return;
  std::thread([core = std::move(core)]() mutable {
    if (core->assistant.stop_everything) core->assistant.stop_everything(core, "hotkey");
    core.reset();
  }).detach();
}

void register_stop_hotkey(const core::CorePtr& core) {
  auto settings = core::load_settings(*core);
  const bool any_computer_agent = !core->computer.agents.with([](const auto& agents) { return agents.empty(); });
  std::optional<std::string> wanted;
  if (settings && !settings->assistant_stop_hotkey.empty() && any_computer_agent)
    wanted = settings->assistant_stop_hotkey;

  auto& slots = core->assistant;
  slots.stop_hotkey.with([&](std::optional<std::string>& registered) {
    if (wanted == registered) return;
    auto registrar = slots.registrar.snapshot();
    if (registrar) registrar->unregister();
    registered.reset();
    slots.stop_hotkey_error.with([](auto& error) { error.reset(); });
    if (!wanted) return;

    Status done = fail("Hotkeys are not available on this system");
    if (registrar) {
      std::weak_ptr<core::Core> weak = core;
      done = registrar->register_hotkey(*wanted, [weak](bool flag) { on_stop_hotkey(weak, flag); });
    }
    if (done)
      registered = wanted;
    else
      slots.stop_hotkey_error.with([&](auto& error) { error = done.error(); });
  });
}

Result<dispatch::BlockingJob> set_agent_computer_and_stop_hotkey(const dispatch::CommandContext& ctx,
                                                                 agent::AgentPatch<agent::ComputerPatch> r) {
  auto job = agent::set_agent_computer_command(ctx, std::move(r));
  if (!job) return job;
  return dispatch::BlockingJob([core = ctx.core, inner = std::move(*job)]() mutable -> dispatch::CommandReply {
    auto reply = inner();
    if (reply) register_stop_hotkey(core);
    return reply;
  });
}

}  // namespace pellakin::voice
