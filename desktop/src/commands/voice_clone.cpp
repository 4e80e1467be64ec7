// The voice-cloning commands of the web window: speaking a narration clip in the user's voice
// and the voice packs.
#include "desktop/src/commands/bodies.hpp"

#include <fmt/format.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/account/signed_in_user.hpp"
#include "desktop/src/video/frame.hpp"
#include "desktop/src/video/generated_media.hpp"
#include "desktop/src/video/tools.hpp"
#include "desktop/src/video/video_state.hpp"
#include "desktop/src/voice/clone/packs.hpp"
#include "desktop/src/voice/clone/profile.hpp"
#include "desktop/src/voice/clone/profile_status.hpp"
#include "desktop/src/voice/clone/record_sample.hpp"
#include "desktop/src/window/recording_confirm.hpp"
#include "desktop/src/voice/clone/speak_job.hpp"

namespace pellakin::desktop {
namespace {

using voice::clone::Language;
using voice::clone::VoiceCloneState;

constexpr std::size_t kSpeakTextLimit = 2000;

// `lang` as the hub reads a typed argument: "en" or "fr", anything else its argument error.
Result<Language> lang_argument(const CommandInputs& in, std::string_view command) {
  const Json& v = in.value("lang");
  auto refuse = [&](const std::string& why) {
    return fail(fmt::format("invalid args `lang` for command `{}`: {}", command, why));
  };
  if (!in.args().is_object() || !in.args().contains("lang"))
    return refuse(fmt::format("command {} missing required key lang", command));
  if (!v.is_string()) return refuse(json::invalid_type(v, "string or map"));
  auto lang = voice::clone::parse_language(v.get_ref<const std::string&>());
  if (!lang) return refuse(fmt::format("unknown variant `{}`, expected `en` or `fr`", v.get<std::string>()));
  return *lang;
}

// U+0000 removed, Unicode white space trimmed.
std::string clean_speak_text(const std::string& text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text)
    if (c != '\0') kept.push_back(c);
  return std::string(text::trim(kept));
}

struct VoiceReadiness {
  std::optional<std::string> profile_error;
  bool pack_ready = false;
};

// A recording thrown away: its recorder stopped, its samples dropped unchecked.
rt::Task<void> drop_recording(voice::clone::VoiceRecording recording) {
  auto dropping = rt::run_blocking([r = std::make_shared<voice::clone::VoiceRecording>(std::move(recording))] {
    (void)voice::recorder_stop(std::move(r->recorder));
  });
  co_await std::move(dropping);
}

std::optional<voice::clone::VoiceRecording> take_recording(VoiceCloneState& state) {
  std::lock_guard lock(state.recording_mutex);
  std::optional<voice::clone::VoiceRecording> taken = std::move(state.recording);
  state.recording.reset();
  return taken;
}

}  // namespace

rt::Task<Result<Json>> voice_speak_command(CommandInputs in) {
  auto lang = lang_argument(in, "voice_speak");
  if (!lang) co_return std::unexpected(lang.error());
  if (in.text("voiceId") != "own") co_return fail("This computer only speaks in your own voice.");
  auto text = clean_speak_text(in.text("text"));
  if (text.empty()) co_return fail("Type what the voice should say.");
  if (text::char_count(text) > kSpeakTextLimit)
    co_return failf("This text is too long. Keep it under {} characters.", kSpeakTextLimit);
  const auto project_id = in.text("projectId");
  if (auto ok = video::check_project_media_ids(project_id, std::nullopt); !ok) co_return std::unexpected(ok.error());
  auto app = in.state<AppState>();
  auto account = in.state<AccountState>();
  auto user = require_signed_in_user(*app, *account);
  if (!user) co_return std::unexpected(user.error());
  auto state = in.state<VoiceCloneState>();
  auto video_state = in.state<video::VideoState>();

  const uint64_t task_id = video::next_video_task_id();
  auto check = [data_dir = state->data_dir, user_id = *user, l = *lang]() -> Result<VoiceReadiness> {
    VoiceReadiness r;
    if (auto profile = voice::clone::load_voice_profile(data_dir, user_id, l); !profile) r.profile_error = profile.error();
    r.pack_ready = voice::clone::voice_pack_ready(data_dir, voice::clone::voice_pack_for(l));
    return r;
  };
  auto checking = video::video_blocking(task_id, std::move(check));
  auto ready = co_await std::move(checking);
  if (!ready) co_return std::unexpected(ready.error());
  if (ready->profile_error) co_return fail(*ready->profile_error);
  if (!ready->pack_ready) co_return fail("Download the voice model first.");

  auto tools_job = [data_dir = app->data_dir, video_state]() { return video::ensure_ffmpeg(data_dir, *video_state); };
  auto finding = video::video_blocking(task_id, std::move(tools_job));
  auto tools = co_await std::move(finding);
  if (!tools) co_return std::unexpected(tools.error());

  auto keep = [store = video_state->media_store, ffprobe = tools->ffprobe, project_id](const std::string& wav,
                                                                                   std::string name) {
    return video::add_generated_clip(*store, ffprobe, project_id, "wav", wav, std::move(name));
  };
  voice::clone::SpeakJob job{*user, state->data_dir, std::move(text), state->slot, std::move(keep), *lang};
  auto speak = [job = std::move(job)]() { return voice::clone::speak_in_voice(job); };
  auto speaking = video::video_blocking(task_id, std::move(speak));
  co_return co_await std::move(speaking);
}

rt::Task<Result<Json>> voice_pack_command(CommandInputs in) {
  auto lang = lang_argument(in, "voice_pack");
  if (!lang) co_return std::unexpected(lang.error());
  const auto action = in.text("action");
  auto state = in.state<VoiceCloneState>();
  const auto& pack = voice::clone::voice_pack_for(*lang);
  if (action == "download") {
    {
      std::lock_guard lock(state->progress_mutex);
      if (state->progress) co_return fail("A download is already running.");
      state->progress = voice::clone::PackProgress{pack.id, "", 0, pack.total_bytes()};
    }
    state->cancel = false;
    {
      std::lock_guard lock(state->error_mutex);
      state->last_error.reset();
    }
    // Nobody waits for it: its outcome is the progress and error slots.
    rt::submit_blocking([state, pack] { voice::clone::download_voice_pack(*state, pack); });
    co_return Json(nullptr);
  }
  if (action == "cancel") {
    state->cancel.exchange(true);
    co_return Json(nullptr);
  }
  if (action == "delete") {
    {
      std::lock_guard lock(state->progress_mutex);
      if (state->progress && state->progress->pack == pack.id) co_return fail("Stop the download first.");
      state->deleting = pack.id;
    }
    auto remove = [state, id = pack.id, l = *lang]() -> Result<Json> {
      bool loaded_here = false;
      {
        std::lock_guard lock(state->slot->mutex);
        loaded_here = state->slot->voice && state->slot->voice->lang == l;
      }
      if (loaded_here) voice::clone::unload_voice_model(*state->slot);
      auto removed = voice::clone::delete_voice_pack_files(state->data_dir, id);
      {
        std::lock_guard lock(state->progress_mutex);
        state->deleting.reset();
      }
      state->progress_changed.notify_all();
      if (!removed) return std::unexpected(removed.error());
      return Json(nullptr);
    };
    auto removing = video::video_blocking(video::next_video_task_id(), std::move(remove));
    auto out = co_await std::move(removing);
    if (!out) {
      // A removal that failed abnormally must not hold back later downloads.
      std::lock_guard lock(state->progress_mutex);
      if (state->deleting == pack.id) state->deleting.reset();
      state->progress_changed.notify_all();
    }
    co_return out;
  }
  co_return fail("invalid action");
}

rt::Task<Result<Json>> voice_profile_status_command(CommandInputs in) {
  auto app = in.state<AppState>();
  auto account = in.state<AccountState>();
  auto state = in.state<VoiceCloneState>();
  const auto user = signed_in_user_id(*app, *account);
  auto collecting = video::video_blocking(
      video::next_video_task_id(), [data_dir = state->data_dir, user]() -> Result<voice::clone::CollectedVoiceStatus> {
        return voice::clone::collect_voice_status(data_dir, user);
      });
  auto collected = co_await std::move(collecting);
  if (!collected) co_return std::unexpected(collected.error());
  co_return voice::clone::voice_profile_status_json(*state, *collected, signed_in_user_id(*app, *account).has_value());
}

rt::Task<Result<Json>> voice_profile_record_command(CommandInputs in) {
  auto lang = lang_argument(in, "voice_profile_record");
  if (!lang) co_return std::unexpected(lang.error());
  const auto action = in.text("action");
  auto app = in.state<AppState>();
  auto account = in.state<AccountState>();
  auto state = in.state<VoiceCloneState>();
  if (action == "start") {
    auto user = require_signed_in_user(*app, *account);
    if (!user) co_return std::unexpected(user.error());
    {
      std::lock_guard lock(state->recording_mutex);
      if (state->recording) co_return fail("A recording is already running.");
    }
    const std::string language(voice::clone::language_name(*lang));
    auto asking = confirm_recording(in.shell(), VoiceSampleSubject{voice::clone::kSampleMaxSeconds, language});
    auto confirmed = co_await std::move(asking);
    if (!confirmed) co_return std::unexpected(confirmed.error());
    auto starting = video::video_blocking(video::next_video_task_id(), [] {
      return voice::start_recorder_thread(voice::clone::kSampleMaxSeconds, std::nullopt, voice::clone::kSampleRate);
    });
    auto recorder = co_await std::move(starting);
    if (!recorder) co_return std::unexpected(recorder.error());
    std::optional<voice::clone::VoiceRecording> lost;
    {
      std::lock_guard lock(state->recording_mutex);
      if (state->recording) lost.emplace(voice::clone::VoiceRecording{*user, std::move(*recorder), *lang});
      else state->recording.emplace(voice::clone::VoiceRecording{*user, std::move(*recorder), *lang});
    }
    if (lost) {
      // Another start got there first: this recorder goes.
      auto dropping = drop_recording(std::move(*lost));
      co_await std::move(dropping);
      co_return fail("A recording is already running.");
    }
    co_return Json{{"recording", true}};
  }
  if (action == "stop") {
    auto recording = take_recording(*state);
    if (!recording) co_return fail("Nothing is being recorded.");
    if (recording->lang != *lang) {
      auto dropping = drop_recording(std::move(*recording));
      co_await std::move(dropping);
      co_return fail("The recording was for another language. Record again.");
    }
    auto user = require_signed_in_user(*app, *account);
    if (!user) {
      auto dropping = drop_recording(std::move(*recording));
      co_await std::move(dropping);
      co_return std::unexpected(user.error());
    }
    auto saving = video::video_blocking(
        video::next_video_task_id(),
        [r = std::make_shared<voice::clone::VoiceRecording>(std::move(*recording)), user = *user,
         data_dir = state->data_dir]() -> Result<voice::clone::Consent> {
          return voice::clone::record_voice_sample_task(r->user_id, user, data_dir, std::move(r->recorder), r->lang);
        });
    auto consent = co_await std::move(saving);
    if (!consent) co_return std::unexpected(consent.error());
    // The next speech in this language loads the new sample.
    auto unloading = rt::run_blocking([slot = state->slot] { voice::clone::unload_voice_model(*slot); });
    co_await std::move(unloading);
    const double seconds = static_cast<double>(consent->seconds);
    co_return Json{{"recordedAt", consent->at},
                   {"recording", false},
                   {"seconds", std::isfinite(seconds) ? Json(seconds) : Json(nullptr)}};
  }
  if (action == "cancel") {
    if (auto recording = take_recording(*state)) {
      auto dropping = drop_recording(std::move(*recording));
      co_await std::move(dropping);
    }
    co_return Json{{"recording", false}};
  }
  co_return fail("invalid action");
}

rt::Task<Result<Json>> voice_profile_delete_command(CommandInputs in) {
  auto lang = lang_argument(in, "voice_profile_delete");
  if (!lang) co_return std::unexpected(lang.error());
  auto state = in.state<VoiceCloneState>();
  // Whatever voice is loaded goes first; a speaking job holding it finishes before.
  auto remove = [slot = state->slot, data_dir = state->data_dir, l = *lang]() -> Result<Json> {
    voice::clone::unload_voice_model(*slot);
    auto removed = voice::clone::delete_voice_profile(data_dir, l);
    if (!removed) return std::unexpected(removed.error());
    return Json(nullptr);
  };
  auto removing = video::video_blocking(video::next_video_task_id(), std::move(remove));
  co_return co_await std::move(removing);
}



}  // namespace pellakin::desktop
