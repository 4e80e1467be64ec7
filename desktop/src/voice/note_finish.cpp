#include "desktop/src/voice/note_finish.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "base/core/uuid_text.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/speech/transcriber_process.hpp"
#include "desktop/src/store/load_or_default.hpp"
#include "desktop/src/voice/note_transcription.hpp"
#include "desktop/src/voice/recording_folder.hpp"

namespace pellakin::desktop::voice {
namespace {

constexpr float kLeftoverMinSeconds = 0.5f;
constexpr float kLiveSilenceKeptFrom = 10.0f;
constexpr const char* kNoModel = "No voice model is downloaded on this computer.";
constexpr const char* kNoSpeech = "No speech was recognised.";

std::string without_final_stops(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// Kept with its audio and without text: the reason goes with it.
void keep_audio(const VoiceLink& link, const std::string& id, const std::optional<std::string>& project, float seconds,
                const std::string& reason) {
  VoiceNote note;
  note.project_id = project;
  note.duration_s = seconds;
  if (auto queued = queue_voice_upload(link, id, note, reason); !queued) {
    report_voice_error(link, false, queued.error());
    return;
  }
  {
    std::lock_guard lock(link.v->mutex);
    link.v->activity.project_hint.reset();
  }
  show_voice_notification(
      link, "Voice note saved",
      fmt::format("Saved with its audio, without text ({}). Open it in Corvessa to transcribe it.",
                  without_final_stops(reason)));
  emit_voice_changed(link);
}

rt::Task<void> recover_leftover(VoiceLink link, std::string id) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(link.v->mutex);
      if (link.v->activity.phase == VoicePhase::idle) {
        link.v->activity.phase = VoicePhase::transcribing;
        link.v->activity.mode = VoiceMode::note;
        break;
      }
    }
    timer.expires_after(std::chrono::milliseconds(500));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  emit_voice_changed(link);
  log::info(log::kVoiceCtl, "voice: finishing a recording left by the last run ({})", id);
  auto finishing = finish_voice_recording(link, id, true);
  co_await std::move(finishing);
}

}  // namespace

Status queue_voice_upload(const VoiceLink& link, const std::string& recording_id, const VoiceNote& note,
                          const std::optional<std::string>& error) {
  // The raw samples go in the queue as they are: the uploader encodes the note when it sends it.
  auto request = upload_voice_audio(note, recording_id, error);
  if (!request) return std::unexpected(request.error());
  return link.host->queue_recording(*link.shell, std::move(*request));
}

rt::Task<void> finish_voice_recording(VoiceLink link, std::string id, bool from_last_run,
                                      std::optional<std::string> write_error) {
  auto& v = *link.v;
  auto info = recording_meta(v.data_dir, id);
  if (!info) {
    remove_recording(v.data_dir, id);
    set_voice_idle(link);
    co_return;
  }
  const auto settings = voice_settings_snapshot(v);
  const float seconds = info->seconds;
  Result<speech::Transcript> outcome = std::unexpected(std::string(kNoModel));
  if (require_model(v, settings.model)) {
    // The step's own failure (the program's path unknown) is the outcome too.
    if (auto exe = speech::transcriber_executable(); !exe) {
      outcome = std::unexpected(exe.error());
    } else {
      NoteTranscription job{*exe, v.data_dir, settings.model, language_flag(settings.language), info->dir / "audio.pcm",
                            info->meta.rate, seconds};
      auto transcribing = rt::run_blocking([job] { return transcribe_recording_task(job); });
      outcome = co_await std::move(transcribing);
    }
  }
  std::optional<std::string> project;
  if (info->meta.project_hint && is_uuid_text(*info->meta.project_hint)) project = info->meta.project_hint;

  if (!outcome) {
    set_voice_idle(link);
    keep_audio(link, id, project, seconds, outcome.error());
    co_return;
  }
  if (text::trim(outcome->text).empty()) {
    set_voice_idle(link);
    if (!from_last_run && seconds < kLiveSilenceKeptFrom) {
      remove_recording(v.data_dir, id);
      report_voice_error(link, false, kNoSpeech);
      co_return;
    }
    keep_audio(link, id, project, seconds, kNoSpeech);
    co_return;
  }
  if (from_last_run) {
    VoiceNote note;
    note.text = outcome->text;
    note.language = outcome->language;
    note.engine = outcome->engine;
    note.project_id = project;
    note.duration_s = seconds;
    set_voice_idle(link);
    if (auto queued = queue_voice_upload(link, id, note, std::nullopt); !queued) {
      report_voice_error(link, false, queued.error());
      co_return;
    }
    show_voice_notification(link, "Voice note recovered",
                            "A recording that was interrupted has been transcribed and saved.");
    co_return;
  }
  {
    std::lock_guard lock(v.mutex);
    Draft draft{outcome->text, outcome->language, outcome->engine, seconds, outcome->elapsed_ms, id};
    // Under the lock: the file and the draft in memory change together.
    save_voice_draft(v.data_dir, draft);
    v.activity.draft = std::move(draft);
    v.activity.phase = VoicePhase::idle;
    v.activity.mode = VoiceMode::none;
  }
  // Cut short by the disk: the speaker may have gone on talking after the recording stopped.
  const std::string review = "Review it in the tray, then save.";
  show_voice_notification(link, "Voice note ready",
                          write_error ? fmt::format("The note stopped after {:.0f} s: {}. {}", seconds,
                                                    disk_failure_words(*write_error), review)
                                      : review);
  open_tray_window(link);
  emit_voice_changed(link);
}

rt::Task<void> voice_worker(VoiceLink link) {
  std::vector<std::string> leftovers;
  {
    std::lock_guard lock(link.v->leftovers_mutex);
    leftovers.swap(link.v->leftover_recordings);
  }
  for (const auto& id : leftovers) {
    bool draft_owns = false;
    {
      std::lock_guard lock(link.v->mutex);
      const auto& draft = link.v->activity.draft;
      draft_owns = draft && draft->recording_id == id;
    }
    if (link.host->recording_queued(id) || draft_owns) continue;
    auto info = recording_meta(link.v->data_dir, id);
    std::error_code ec;
    if (!info || std::filesystem::exists(info->dir / "sent", ec) || info->seconds < kLeftoverMinSeconds) {
      remove_recording(link.v->data_dir, id);
      continue;
    }
    auto recovering = recover_leftover(link, id);
    co_await std::move(recovering);
  }
}

void spawn_voice_worker(Shell& shell) {
  auto link = voice_link(shell);
  if (!usable(link)) return;
  rt::spawn(voice_worker(std::move(link)));
}

}  // namespace pellakin::desktop::voice
