#pragma once
// The input tap of a tutorial recording: what the platform's listen-only tap delivers, turned
// into at most one log event per input, and the thread body "cv-tutorial-tap" that drives it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "desktop/src/video/capture/cursor.hpp"
#include "desktop/src/video/capture/recording_log.hpp"

namespace pellakin::desktop::video::capture {

struct PointerMoveInput {
  double x = 0;
  double y = 0;
};
struct CursorInput {
  CursorSignature signature;
  bool periodic = false;
};
struct ClickInput {
  int button = 0;  // 0 left, 1 right, 2 other
  double x = 0;
  double y = 0;
};
struct ScrollInput {
  double x = 0;
  double y = 0;
};
struct KeyInput {
  uint16_t code = 0;  // the ANSI keyboard's virtual key codes
  bool autorepeat = false;
  bool command = false;
  bool control = false;
  bool option = false;
  bool shift = false;
};
struct AppInput {
  std::string name;
};
using TapInput = std::variant<PointerMoveInput, CursorInput, ClickInput, ScrollInput, KeyInput, AppInput>;

// The name of a key code, none for codes that are never shortcuts.
std::optional<std::string_view> key_name(uint16_t code);

std::optional<std::pair<double, double>> normalize_point(double px, double py, const CaptureRect& rect);

// The platform's listen-only input tap. `pump` waits up to `budget` and hands over what arrived;
// pointer moves, clicks, scrolls and key presses only.
class InputTap {
 public:
  virtual ~InputTap() = default;
  virtual bool install() = 0;
  virtual void pump(std::chrono::milliseconds budget, const std::function<void(const TapInput&)>& deliver) = 0;
  virtual std::optional<std::string> frontmost_app() = 0;
};

struct TapContext {
  std::shared_ptr<RecordingLog> log;
  RecordingClock clock;
  uint64_t last_cursor_check = 0;  // recording-clock ms
};

void record_tap_input(TapContext& context, const TapInput& input);
void check_cursor(TapContext& context, bool periodic, CursorSource& cursors);
void check_frontmost_app(TapContext& context, InputTap& tap);

// Runs until `stop` reads true, at most one 0.25 s pass later. `ready` gets whether the tap was
// installed; without it only app switches are logged.
void run_input_tap(std::promise<bool> ready, std::shared_ptr<RecordingLog> log, RecordingClock clock,
                   std::shared_ptr<std::atomic<bool>> stop, InputTap& tap, CursorSource& cursors);

}  // namespace pellakin::desktop::video::capture
