// video_transcribe: a project medium's words through the transcriber, with speakers when asked.
// The helper models are fetched first; a failed optional step is logged and the words still come.
#include "desktop/src/commands/bodies.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "desktop/src/app/app_state.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/video/frame.hpp"
#include "desktop/src/video/store.hpp"
#include "desktop/src/video/tools.hpp"
#include "desktop/src/video/transcribe.hpp"
#include "desktop/src/speech/transcriber_process.hpp"
#include "desktop/src/video/transcribe_runs.hpp"
#include "desktop/src/video/video_state.hpp"
#include "desktop/src/speech/file_download.hpp"
#include "desktop/src/speech/model_files.hpp"
#include "desktop/src/speech/speech_models.hpp"
#include "desktop/src/voice/voice_state.hpp"

namespace pellakin::desktop {
namespace {

void video_note(const std::string& line) { log::warn(log::kVideo, "{}", line); }

// One helper model into its folder within `limit_s`; the partial stays for the next call.
// Coroutine parameters by value: the task may start after the caller's temporaries are gone.
rt::Task<Status> fetch_helper_model(uint64_t task_id, std::filesystem::path models_root, speech::HelperModel model,
                                    uint64_t limit_s) {
  speech::ModelDownload job;
  job.folder = speech::models_dir(models_root, model.id);
  job.files = speech::helper_model_files(model);
  job.stall_limit = speech::download_stall_limit();
  job.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
  auto fetch = [job = std::move(job)]() -> Result<std::monostate> {
    if (auto done = speech::download_model_files(job); !done) return std::unexpected(done.error());
    return std::monostate{};
  };
  auto fetching = video::video_blocking(task_id, std::move(fetch));
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(fetched.error());
  co_return Status{};
}

// "Speakers were not told apart: {why}", the words' member "speakers_error" of the reply.
std::string speakers_not_told_apart(std::string_view why) {
  return fmt::format("Speakers were not told apart: {}", why);
}

// The speaker steps: both models fetched and checked, ffmpeg again, then the speaker run. Any
// failure leaves the words as they came, and its reason for the reply.
rt::Task<Result<std::vector<speech::TranscriptWord>>> words_with_speakers(uint64_t task_id,
                                                                         std::vector<speech::TranscriptWord> words,
                                                                         std::filesystem::path data_dir,
                                                                         std::shared_ptr<video::VideoState> video,
                                                                         video::SpeakerRun run) {
  const auto limits = speech::transcribe_run_settings();
  for (const auto& model : speech::speaker_models()) {
    auto fetching = fetch_helper_model(task_id, run.models_root, model, limits.speaker_download_s);
    auto fetched = co_await std::move(fetching);
    if (fetched) continue;
    if (fetched.error() == speech::kDownloadTimedOut) {
      video_note(fmt::format("[video] speaker model {} download timed out", model.id));
      co_return fail(speakers_not_told_apart("the speaker model download timed out."));
    }
    video_note(fmt::format("[video] speaker model {} not downloaded: {}", model.id, fetched.error()));
    co_return fail(speakers_not_told_apart(fmt::format("the speaker model is not ready ({})", fetched.error())));
  }
  // Both files read in full: off the command's task.
  auto check = [root = run.models_root]() -> Result<bool> { return speech::diarization_models_ready(root); };
  auto checking = video::video_blocking(task_id, std::move(check));
  auto ready = co_await std::move(checking);
  if (!ready || !*ready) co_return fail(speakers_not_told_apart("the speaker models did not pass their check."));
  auto finding = video::ensure_ffmpeg_off_runtime(task_id, std::move(data_dir), std::move(video));
  auto tools = co_await std::move(finding);
  if (!tools) co_return fail(speakers_not_told_apart(tools.error()));
  run.ffmpeg = tools->ffmpeg.string();
  run.ffprobe = tools->ffprobe.string();
  auto separate = [words, run = std::move(run)]() -> Result<std::vector<speech::TranscriptWord>> {
    return video::diarize_task(words, run);
  };
  auto separating = video::video_blocking(task_id, std::move(separate));
  auto separated = co_await std::move(separating);
  if (!separated) co_return fail(speakers_not_told_apart(separated.error()));
  co_return std::move(*separated);
}

}  // namespace

rt::Task<Result<Json>> video_transcribe_command(CommandInputs in) {
  const uint64_t task_id = video::next_video_task_id();
  auto app = in.state<AppState>();
  auto video = in.state<video::VideoState>();
  auto voice = in.state<voice::VoiceState>();
  const auto project_id = in.text("projectId");
  const auto media_id = in.text("mediaId");
  if (auto ok = video::check_project_media_ids(project_id, media_id); !ok) co_return std::unexpected(ok.error());
  auto language = video::language_arg(in.optional_text("language"));
  if (!language) co_return std::unexpected(language.error());
  // Only the value true turns speaker separation on; anything else, of any type, is no.
  const Json& asked = in.value("speakers");
  const bool speakers = asked.is_boolean() && asked.get<bool>();
  auto file = video::media_source_path(*video->media_store, project_id, media_id);
  if (!file) co_return fail(video::video_path_error_text(file.error()));

  auto finding = video::ensure_ffmpeg_off_runtime(task_id, app->data_dir, video);
  auto tools = co_await std::move(finding);
  if (!tools) co_return std::unexpected(tools.error());

  const std::filesystem::path models_root = voice->data_dir;
  const std::string configured = voice->settings_snapshot().model;
  const auto installed = speech::installed_speech_model(models_root, configured);
  const std::string model_id = installed ? installed->id : configured;

  const auto limits = speech::transcribe_run_settings();
  auto vad_fetching = fetch_helper_model(task_id, models_root, speech::voice_activity_model(), limits.vad_download_s);
  if (auto vad = co_await std::move(vad_fetching); !vad) {
    if (vad.error() == speech::kDownloadTimedOut) video_note("[video] voice activity model download timed out");
    else video_note(fmt::format("[video] voice activity model not downloaded: {}", vad.error()));
  }

  auto exe = speech::transcriber_executable();
  if (!exe) co_return std::unexpected(exe.error());
  video::TranscribeRun run{*exe, file->string(), tools->ffmpeg.string(), models_root.string(), model_id, *language};
  auto transcribe = [run]() { return video::video_transcribe_task(run); };
  auto transcribing = video::video_blocking(task_id, std::move(transcribe));
  auto transcript = co_await std::move(transcribing);
  if (!transcript) co_return std::unexpected(transcript.error());

  std::optional<std::string> speakers_error;
  if (speakers && !transcript->words.empty()) {
    video::SpeakerRun speaker_run{*exe, file->string(), tools->ffmpeg.string(), tools->ffprobe.string(),
                                  models_root.string(), video_note};
    auto separating = words_with_speakers(task_id, transcript->words, app->data_dir, video, std::move(speaker_run));
    auto separated = co_await std::move(separating);
    if (separated) transcript->words = std::move(*separated);
    else speakers_error = separated.error();
  }
  Json reply = speech::transcript_json_value(*transcript);
  if (speakers_error) reply["speakers_error"] = *speakers_error;
  co_return reply;
}

}  // namespace pellakin::desktop
