#include "engine/src/voice/assistant_commands.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/voice/assistant_loop.hpp"
#include "engine/src/voice/assistant_view_states.hpp"
#include "engine/src/core/load_settings.hpp"
#include "engine/src/voice/assistant_follow.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/platform_commands/platform_commands.hpp"
#include "engine/src/platform/login_item.hpp"
#include "engine/src/voice/assistant_handles.hpp"
#include "engine/src/voice/voice_status.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::voice {

Result<std::string> assistant_status_reply(core::Core& core) {
  auto settings = core::load_settings(core);
  if (!settings) return std::unexpected(settings.error());
  auto snapshot = core.assistant.status.snapshot();
  auto handles = core.assistant.handles.snapshot();
  const bool runs = core.assistant.task.snapshot() != nullptr;
  Json wake = nullptr;
  if (settings->assistant_enabled && settings->assistant_listen_mode != "hotkey" && runs && handles && handles->wake) {
    auto kind = handles->wake->kind();
    wake = kind ? *kind : std::string("legacy");
  }
  auto voice = compute_voice_status(core);
  Json reply = Json::object();
  reply["enabled"] = settings->assistant_enabled;
  if (snapshot) {
    reply["state"] = kAssistantStates[static_cast<size_t>(std::clamp(snapshot->state, 0, 9))];
    reply["detail"] = snapshot->detail ? Json(*snapshot->detail) : Json(nullptr);
  } else {
    reply["state"] = settings->assistant_enabled ? "idle" : "off";
    reply["detail"] = nullptr;
  }
  reply["mode"] = settings->assistant_listen_mode;
  reply["hotkeyRegistered"] = handles && handles->hotkey && handles->hotkey->registered();
  const std::string permission = snapshot ? snapshot->mic_permission : std::string();
  reply["micPermission"] = permission.empty() ? std::string("unknown") : permission;
  reply["engineReady"] = voice && voice->ready;
  reply["lastError"] = snapshot && snapshot->last_error ? Json(*snapshot->last_error) : Json(nullptr);
  reply["wakeEngine"] = wake;
  return json::write(reply);
}

Result<dispatch::BlockingJob> assistant_status_command(const dispatch::CommandContext& ctx, const dispatch::Args&) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core]() -> dispatch::CommandReply { return assistant_status_reply(*core); });
}

Result<dispatch::BlockingJob> assistant_set_enabled_command(const dispatch::CommandContext& ctx,
                                                            dispatch::SwitchRequest r) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core, on = r.enabled]() -> dispatch::CommandReply {
    if (on) {
      auto settings = core::load_settings(*core);
      if (!settings) return std::unexpected(settings.error());
      if (!settings->assistant_agent_id) return fail("Pick an assistant agent first");
      auto voice = compute_voice_status(*core);
      if (!voice) return std::unexpected(voice.error());
      if (voice->reason && !voice->ready) return fail("Voice is not ready: " + *voice->reason);
      if (settings->assistant_listen_mode != "hotkey" && settings->assistant_wake.empty())
        return fail("Add a wake name first");
    }
    auto written = core->with_db(
        [&](sqlite::Database& db) { return db::write_setting(db, "assistant.enabled", on ? "true" : "false"); });
    if (!written) return std::unexpected(written.error());
    sync_voice_assistant(core);
    if (!core->keep_awake.home.empty()) {
      struct stat st;
      if (::stat(platform::login_item_path(core->keep_awake.home).c_str(), &st) == 0)
        (void)platform::write_launch_agent(*core, true);
    }
    return assistant_status_reply(*core);
  });
}

Result<dispatch::BlockingJob> assistant_speak_test_command(const dispatch::CommandContext& ctx,
                                                           dispatch::TextRequest r) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core, raw = std::move(r.text)]() -> dispatch::CommandReply {
    const std::string trimmed(text::trim(raw));
    if (trimmed.empty()) return fail("text must not be empty");
    if (text::char_count(trimmed) > 300) return fail("Text is too long");
    const auto now = std::chrono::steady_clock::now();
    const bool accepted = core->assistant.speak_test_at.with([&](auto& at) {
      if (at && (*at > now || now - *at < std::chrono::seconds(2))) return false;
      at = now;
      return true;
    });
    if (!accepted) return fail("Wait a moment before testing again");
    if (auto task = core->assistant.task.snapshot()) {
      task->say(trimmed);
      return std::string("{}");
    }
    auto settings = core::load_settings(*core);
    if (!settings) return std::unexpected(settings.error());
    auto handles = core->assistant.handles.snapshot();
    if (!handles || !handles->speaker) return fail("Speech is not available");
    auto queued = handles->speaker->queue_speech(trimmed, settings->assistant_voice,
                                                 static_cast<uint32_t>(std::max<int64_t>(0, settings->assistant_speak_rate)),
                                                 true);
    if (!queued) return std::unexpected(queued.error());
    return std::string("{}");
  });
}

Result<dispatch::BlockingJob> assistant_stop_command(const dispatch::CommandContext& ctx, const dispatch::Args&) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core]() -> dispatch::CommandReply {
    stop_assistant_and_agents(*core, "assistant");
    return std::string("{}");
  });
}

Result<dispatch::BlockingJob> notch_metrics_command(const dispatch::CommandContext&, const dispatch::Args&) {
  return dispatch::BlockingJob([]() -> dispatch::CommandReply {
    // This build draws no overlay around a notch.
    return std::string(R"({"hasNotch":false,"notchWidth":0,"notchHeight":0,"menuBarHeight":24})");
  });
}

}  // namespace pellakin::voice
