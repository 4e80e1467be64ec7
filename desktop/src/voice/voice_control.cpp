#include "desktop/src/voice/voice_control.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/core/random.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/store/load_or_default.hpp"
#include "desktop/src/voice/recording_folder.hpp"
#include "desktop/src/speech/speech_recognition.hpp"
#include "desktop/src/voice/dictation_finish.hpp"
#include "desktop/src/voice/note_finish.hpp"

namespace pellakin::desktop::voice {
namespace {

constexpr float kNoteMinSeconds = 0.5f;
constexpr float kDictationMinSeconds = 0.4f;
constexpr auto kWatchdogPoll = std::chrono::milliseconds(250);

constexpr const char* kDraftWaiting = "Save or discard the current voice note first.";
constexpr const char* kNoSound =
    "No sound was captured. Check that the microphone is switched on in Settings, Privacy, Microphone, and that "
    "the right input is chosen in Settings, Sound.";
constexpr const char* kTooShort = "That was too short. Hold on a little longer.";

}  // namespace

TakenRecording take_recording(VoiceActivity& activity) {
  TakenRecording taken{std::move(activity.recorder), std::move(activity.recording_id)};
  activity.recorder.reset();
  activity.recording_id.reset();
  return taken;
}

rt::Task<Result<Recorded>> stop_recorder_on_pool(Recorder recorder) {
  auto stopping = rt::run_blocking([r = std::move(recorder)]() mutable { return recorder_stop(std::move(r)); });
  co_return co_await std::move(stopping);
}

rt::Task<Status> toggle_voice_recording(VoiceLink link) {
  VoicePhase phase;
  VoiceMode mode;
  {
    std::lock_guard lock(link.v->mutex);
    phase = link.v->activity.phase;
    mode = link.v->activity.mode;
  }
  if (phase == VoicePhase::idle) {
    auto starting = start_voice_recording(link, VoiceMode::note);
    co_return co_await std::move(starting);
  }
  if (phase == VoicePhase::recording && mode == VoiceMode::note) {
    auto stopping = stop_voice_recording(link, VoiceMode::note);
    co_await std::move(stopping);
  }
  co_return Status{};
}

rt::Task<Status> start_voice_recording(VoiceLink link, VoiceMode kind) {
  auto& v = *link.v;
  const auto settings = voice_settings_snapshot(v);
  const bool note = kind == VoiceMode::note;
  std::optional<std::string> hint;
  {
    std::unique_lock lock(v.mutex);
    if (v.activity.phase != VoicePhase::idle) co_return Status{};
    if (note && v.activity.draft) {
      lock.unlock();
      set_voice_error(v, kDraftWaiting);
      open_tray_window(link);
      emit_voice_changed(link);
      co_return std::unexpected(std::string(kDraftWaiting));
    }
    hint = v.activity.project_hint;
  }
  if (!note) {
    // Refused at the press, before anything is said, whether a file is missing or damaged; a
    // file the tray has not judged yet is read here, off the runtime's workers.
    auto checking = rt::run_blocking([state = link.v, model = settings.model] { return require_sound_model(*state, model); });
    const Status ready = co_await std::move(checking);
    if (!ready) {
      report_voice_error(link, true, ready.error());
      co_return std::unexpected(ready.error());
    }
  }
  std::optional<std::string> id;
  std::optional<FolderTarget> target;
  if (note) {
    id = uuid_v4();
    target = FolderTarget{v.data_dir, *id, hint};
  }
  const uint32_t max_seconds = note ? kNoteMaxSeconds : kDictationMaxSeconds;
  // The job's own answer inside: a failed task is told apart from the recorder's refusal.
  auto starting = rt::run_blocking([max_seconds, target]() -> Result<Result<Recorder>> {
    return Result<Result<Recorder>>(std::in_place, start_recorder_thread(max_seconds, target, static_cast<uint32_t>(speech::kSpeechRate)));
  });
  auto started = co_await std::move(starting);
  if (!started || !*started) {
    if (id) remove_recording(v.data_dir, *id);
    if (!started) co_return std::unexpected(started.error());
    const auto text = started->error();
    report_voice_error(link, !note, text);
    co_return std::unexpected(text);
  }
  Recorder recorder = std::move(**started);
  const uint64_t generation = v.generation_counter.fetch_add(1) + 1;
  std::optional<Recorder> lost;
  {
    std::unique_lock lock(v.mutex);
    if (v.activity.phase != VoicePhase::idle) {
      lock.unlock();
      // Another start won meanwhile: this recorder and its folder go.
      auto stopping = stop_recorder_on_pool(std::move(recorder));
      (void)co_await std::move(stopping);
      if (id) remove_recording(v.data_dir, *id);
      co_return Status{};
    }
    v.activity.phase = VoicePhase::recording;
    v.activity.mode = kind;
    lost = std::move(v.activity.recorder);
    v.activity.recorder = std::move(recorder);
    v.activity.recording_id = id;
    v.activity.generation = generation;
    v.activity.error.reset();
    if (!note) v.activity.project_hint.reset();
  }
  lost.reset();
  show_recording_in_tray(link);
  emit_voice_changed(link);
  rt::spawn(recording_watchdog(generation, link, kind));
  co_return Status{};
}

rt::Task<void> recording_watchdog(uint64_t generation, VoiceLink link, VoiceMode kind) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kWatchdogPoll);
    co_await timer.async_wait(boost::asio::use_awaitable);
    bool current = false;
    bool ended = false;
    {
      std::lock_guard lock(link.v->mutex);
      const auto& a = link.v->activity;
      current = a.generation == generation && a.phase == VoicePhase::recording;
      ended = a.recorder && a.recorder->has_ended();
    }
    if (!current) co_return;
    if (ended) {
      auto stopping = stop_voice_recording(link, kind);
      co_await std::move(stopping);
      co_return;
    }
  }
}

rt::Task<void> stop_voice_recording(VoiceLink link, VoiceMode kind) {
  auto& v = *link.v;
  TakenRecording taken;
  {
    std::lock_guard lock(v.mutex);
    if (v.activity.phase != VoicePhase::recording || v.activity.mode != kind) co_return;
    v.activity.phase = VoicePhase::transcribing;
    taken = take_recording(v.activity);
  }
  restore_tray_display(link);
  emit_voice_changed(link);
  if (!taken.recorder) {
    if (taken.id) remove_recording(v.data_dir, *taken.id);
    set_voice_idle(link);
    co_return;
  }
  auto stopping = stop_recorder_on_pool(std::move(*taken.recorder));
  auto stopped = co_await std::move(stopping);
  if (!stopped) {
    set_voice_idle(link);
    co_return;
  }
  Recorded recorded = std::move(*stopped);
  const bool note = kind == VoiceMode::note;
  const float minimum = note ? kNoteMinSeconds : kDictationMinSeconds;
  if (taken.id && recorded.error)
    log::error(log::kVoiceCtl, "voice: the recording stopped early, the disk refused a write: {}", *recorded.error);
  if (recorded.seconds < minimum || recorded.silent) {
    if (taken.id) remove_recording(v.data_dir, *taken.id);
    set_voice_idle(link);
    if (recorded.silent && !(recorded.seconds < minimum)) {
      report_voice_error(link, !note, kNoSound);
    } else if (note && recorded.error) {
      // Cut by the disk, not by the speaker.
      report_voice_error(link, false, "The note could not be recorded: " + disk_failure_words(*recorded.error) + ".");
    } else if (note) {
      report_voice_error(link, false, kTooShort);
    }
    co_return;
  }
  if (taken.id) {
    auto finishing = finish_voice_recording(link, *taken.id, false, recorded.error);
    co_await std::move(finishing);
    co_return;
  }
  auto dictating = finish_dictation(link, std::move(recorded.samples));
  co_await std::move(dictating);
}

namespace {

rt::Task<void> voice_note_shortcut(VoiceLink link) {
  auto toggling = toggle_voice_recording(link);
  (void)co_await std::move(toggling);
}

// Press number `press` was taken: the recorder starts unless the key is up again by now, and
// stops after its start when the key went up meanwhile.
rt::Task<void> dictation_press(VoiceLink link, uint64_t press) {
  auto& v = *link.v;
  if (v.dictation_key_held.load() != press) co_return;  // released before this task ran
  auto starting = start_voice_recording(link, VoiceMode::dictation);
  auto started = co_await std::move(starting);
  if (!started) {
    // The next press tries again, unless a newer one holds the key already.
    uint64_t mine = press;
    v.dictation_key_held.compare_exchange_strong(mine, 0);
    co_return;
  }
  // The key went up meanwhile: the dictation ends, unless a newer press holds the key again and
  // so keeps this recording as its own.
  if (v.dictation_key_held.load() == 0) {
    auto stopping = stop_voice_recording(link, VoiceMode::dictation);
    co_await std::move(stopping);
  }
}

rt::Task<void> dictation_release(VoiceLink link) {
  // Pressed again since: the dictation goes on for that press.
  if (link.v->dictation_key_held.load() != 0) co_return;
  auto stopping = stop_voice_recording(link, VoiceMode::dictation);
  co_await std::move(stopping);
}

rt::Task<void> check_dictation_model(VoiceLink link) {
  const auto settings = voice_settings_snapshot(*link.v);
  if (!settings.dictation) co_return;
  auto checking = rt::run_blocking([state = link.v, model = settings.model] { return require_sound_model(*state, model); });
  const Status verdict = co_await std::move(checking);
  if (verdict)
    log::info(log::kVoiceCtl, "voice: dictation model {} is sound", settings.model);
  else
    log::warn(log::kVoiceCtl, "voice: dictation model {}: {}", settings.model, verdict.error());
  emit_voice_changed(link);  // an open tray shows the verdict
}

}  // namespace

void start_dictation_model_check(Shell& shell) {
  auto link = voice_link(shell);
  if (!usable(link)) return;
  rt::spawn(check_dictation_model(std::move(link)));
}

void start_voice_note_shortcut_task(Shell& shell) {
  auto link = voice_link(shell);
  if (!usable(link)) return;
  rt::spawn(voice_note_shortcut(std::move(link)));
}

std::optional<rt::Task<void>> take_dictation_key(const VoiceLink& link, bool pressed) {
  auto& v = *link.v;
  if (!pressed) {
    v.dictation_key_held.store(0);
    return dictation_release(link);
  }
  if (!voice_settings_snapshot(v).dictation) return std::nullopt;
  const uint64_t press = v.dictation_presses.fetch_add(1) + 1;
  uint64_t up = 0;
  if (!v.dictation_key_held.compare_exchange_strong(up, press)) return std::nullopt;  // a repeat while held
  return dictation_press(link, press);
}

void start_dictation_shortcut_task(Shell& shell, bool pressed) {
  auto link = voice_link(shell);
  if (!usable(link)) return;
  if (auto task = take_dictation_key(link, pressed)) rt::spawn(std::move(*task));
}

}  // namespace pellakin::desktop::voice
