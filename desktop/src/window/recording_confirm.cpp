#include "desktop/src/window/recording_confirm.hpp"

#include <fmt/format.h>

#include <vector>

#include "desktop/src/log/log.hpp"
#include "desktop/src/tray/engine_controls.hpp"
#include "desktop/src/window/native_dialogs.hpp"

namespace pellakin::desktop {
namespace {

constexpr const char* kStartRecordingButton = "Start recording";

// Lets the next ask through once the dialog task has ended, however it ended.
struct DialogOpenReset {
  std::atomic<bool>& flag;
  ~DialogOpenReset() { flag.store(false); }
};

std::string recorded_things(const ScreenRecordingSubject& s) {
  static constexpr const char* kSources[] = {"your whole screen", "one window", "a part of your screen"};
  std::vector<std::string> items = {kSources[static_cast<int>(s.source_kind)]};
  if (s.mic) items.push_back("your microphone");
  if (s.system) items.push_back("the sound of this computer");
  if (s.camera) items.push_back("your camera");
  std::string list = items.front();
  for (size_t i = 1; i + 1 < items.size(); ++i) list += ", " + items[i];
  if (items.size() > 1) list = fmt::format("{} and {}", list, items.back());
  return list;
}

}  // namespace

ConfirmGuards& confirm_guards() {
  static ConfirmGuards guards;
  return guards;
}

MessageDialog confirm_dialog(const ConfirmSubject& subject, std::string_view stop_place) {
  MessageDialog dialog;
  if (const auto* voice = std::get_if<VoiceSampleSubject>(&subject)) {
    dialog.title = "Record your voice sample?";
    dialog.text = fmt::format(
        "Corvessa will listen to your microphone for up to {} seconds to record your {} voice sample. "
        "The sample stays on this computer.",
        voice->seconds, voice->language);
  } else {
    dialog.title = "Start recording?";
    dialog.text = fmt::format("Corvessa will record {} until you stop it, from {} or with Ctrl+Alt+R.",
                              recorded_things(std::get<ScreenRecordingSubject>(subject)), stop_place);
  }
  dialog.buttons = {"Cancel", kStartRecordingButton};
  dialog.default_button = 0;
  dialog.informational = true;
  return dialog;
}

bool confirm_dialog_texts(Shell& shell, const ConfirmSubject& subject) {
  return ask_message_dialog(shell, [subject](Shell& s) { return confirm_dialog(subject, tray_rows_place(s)); }) ==
         kStartRecordingButton;
}

rt::Task<Status> confirm_recording(Shell& shell, ConfirmSubject subject, ConfirmGuards& guards) {
  {
    std::lock_guard lock(guards.mutex);
    if (guards.last_refusal &&
        std::chrono::duration_cast<std::chrono::seconds>(guards.now() - *guards.last_refusal).count() < 3)
      co_return fail("Wait a few seconds, then try again.");
  }
  if (guards.dialog_open.exchange(true)) co_return fail("Answer the question on this computer first.");
  bool confirmed = false;
  {
    // Cleared whatever the dialog task's outcome: a failed one must not refuse every later ask.
    DialogOpenReset reopen{guards.dialog_open};
    Shell* target = &shell;
    (void)shell.main_thread_link()->post([target] { target->bring_to_front(); });
    auto asking = rt::run_blocking([target, subject] { return confirm_dialog_texts(*target, subject); });
    auto answer = co_await std::move(asking);
    confirmed = answer && *answer;
  }
  if (confirmed) co_return Status{};
  {
    std::lock_guard lock(guards.mutex);
    guards.last_refusal = guards.now();
  }
  log::info(log::kVideoConfirm, "recording: not confirmed");
  co_return fail("The recording was not confirmed on this computer.");
}

rt::Task<Status> confirm_recording(Shell& shell, ConfirmSubject subject) {
  return confirm_recording(shell, std::move(subject), confirm_guards());
}

}  // namespace pellakin::desktop
