#pragma once
// Nothing is recorded until the person at this computer confirms in a native dialog the web page
// cannot answer. One dialog at a time, and a short wait after a refusal.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/core/result.hpp"
#include "base/rt/runtime.hpp"
#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

enum class RecordingSourceKind { display = 0, window = 1, area = 2 };

struct ScreenRecordingSubject {
  RecordingSourceKind source_kind = RecordingSourceKind::display;
  bool mic = false, system = false, camera = false;
};
struct VoiceSampleSubject {
  uint32_t seconds = 0;
  std::string language;
};
using ConfirmSubject = std::variant<ScreenRecordingSubject, VoiceSampleSubject>;

// The process-wide guards; tests give their own with a clock they move.
struct ConfirmGuards {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::optional<Clock::time_point> last_refusal;
  std::atomic<bool> dialog_open{false};
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};
ConfirmGuards& confirm_guards();

// The dialog's title, text and buttons ("Cancel" first and the default, then "Start recording");
// a recording's words name `stop_place` (tray_rows_place) as where it is stopped.
MessageDialog confirm_dialog(const ConfirmSubject& subject, std::string_view stop_place);
// Blocking, off the main thread: shows the dialog and answers whether "Start recording" was pressed.
bool confirm_dialog_texts(Shell& shell, const ConfirmSubject& subject);
// Success once confirmed; else the text the caller answers with.
rt::Task<Status> confirm_recording(Shell& shell, ConfirmSubject subject, ConfirmGuards& guards);
rt::Task<Status> confirm_recording(Shell& shell, ConfirmSubject subject);

}  // namespace pellakin::desktop
