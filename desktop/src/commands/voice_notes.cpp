#include "desktop/src/commands/voice_notes.hpp"

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "desktop/src/commands/account.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/commands/bodies.hpp"
#include "desktop/src/voice/note_requests.hpp"
#include "desktop/src/voice/recording_folder.hpp"
#include "desktop/src/voice/voice_control.hpp"

namespace pellakin::desktop::voice {
namespace {

// Back in place after a refused save, unless a newer draft arrived meanwhile.
void put_back(VoiceState& v, Draft draft) {
  std::lock_guard lock(v.mutex);
  if (!v.activity.draft) v.activity.draft = std::move(draft);
}

}  // namespace

rt::Task<Result<Json>> voice_save_command(CommandInputs in) {
  auto link = voice_link(in.shell());
  auto& v = *link.v;
  // Taken out at once: a second Save while this one waits finds nothing to queue.
  std::optional<Draft> taken;
  {
    std::lock_guard lock(v.mutex);
    taken = std::move(v.activity.draft);
    v.activity.draft.reset();
  }
  if (!taken) co_return std::unexpected(std::string("There is no voice note to save"));
  Draft draft = std::move(*taken);
  VoiceNote note;
  note.text = in.text("text");
  note.title = in.optional_text("title");
  note.language = in.optional_text("language");
  if (!note.language) note.language = draft.language;
  note.engine = draft.engine;
  note.project_id = in.optional_text("projectId");
  note.scope = in.optional_text("scope");
  note.duration_s = draft.duration_s;

  ItemKind kind = ItemKind::voice;
  Result<Json> payload = std::unexpected(std::string());
  if (draft.recording_id && recording_meta(v.data_dir, *draft.recording_id)) {
    if (text::trim(note.text).empty()) {
      put_back(v, std::move(draft));
      co_return std::unexpected(std::string("There is no text to save"));
    }
    kind = ItemKind::recording;
    payload = upload_voice_audio(note, *draft.recording_id, std::nullopt);
  } else {
    payload = post_voice_transcript(note);
  }
  if (!payload) {
    put_back(v, std::move(draft));
    co_return std::unexpected(payload.error());
  }
  auto queueing = queue_voice_note(in.shell(), kind, std::move(*payload));
  auto queued = co_await std::move(queueing);
  if (!queued) {
    put_back(v, std::move(draft));
    co_return std::unexpected(queued.error());
  }
  // The draft is the queue's now; a newer one that came meanwhile stays.
  bool newer = false;
  {
    std::lock_guard lock(v.mutex);
    newer = v.activity.draft.has_value();
    if (!newer) v.activity.project_hint.reset();
  }
  if (!newer) save_voice_draft(v.data_dir, std::nullopt);
  emit_voice_changed(link);
  co_return save_status_json(*queued);
}

Result<Json> voice_discard_command(const CommandInputs& in) {
  auto link = voice_link(in.shell());
  std::optional<std::string> recording;
  {
    std::lock_guard lock(link.v->mutex);
    if (link.v->activity.draft) recording = link.v->activity.draft->recording_id;
  }
  if (recording) remove_recording(link.v->data_dir, *recording);
  (void)discard_voice_draft(link);
  return Json(nullptr);
}

rt::Task<Result<Json>> voice_cancel_command(CommandInputs in) {
  auto link = voice_link(in.shell());
  auto& v = *link.v;
  TakenRecording taken;
  {
    std::lock_guard lock(v.mutex);
    if (v.activity.phase != VoicePhase::recording) co_return Json(nullptr);
    v.activity.phase = VoicePhase::idle;
    v.activity.mode = VoiceMode::none;
    taken = take_recording(v.activity);
  }
  restore_tray_display(link);
  // Whatever the stop brings (samples, a disk error, a failed task) is dropped with the folder.
  if (taken.recorder) {
    auto stopping = stop_recorder_on_pool(std::move(*taken.recorder));
    (void)co_await std::move(stopping);
  }
  if (taken.id) remove_recording(v.data_dir, *taken.id);
  emit_voice_changed(link);
  co_return Json(nullptr);
}

rt::Task<Result<Json>> voice_toggle_note_command(CommandInputs in) {
  auto toggling = toggle_voice_recording(voice_link(in.shell()));
  auto toggled = co_await std::move(toggling);
  if (!toggled) co_return std::unexpected(toggled.error());
  co_return Json(nullptr);
}

std::optional<Draft> discard_voice_draft(const VoiceLink& link) {
  std::optional<Draft> taken;
  {
    std::lock_guard lock(link.v->mutex);
    link.v->activity.project_hint.reset();
    taken = std::move(link.v->activity.draft);
    link.v->activity.draft.reset();
  }
  save_voice_draft(link.v->data_dir, std::nullopt);
  emit_voice_changed(link);
  return taken;
}



}  // namespace pellakin::desktop::voice
