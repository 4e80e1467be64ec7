#include "desktop/src/video/capture/tap.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>

#include "base/text/utf8.hpp"

namespace pellakin::desktop::video::capture {
namespace {

constexpr uint64_t kMoveIntervalMs = 16;
constexpr uint64_t kScrollIntervalMs = 100;
constexpr uint64_t kCursorCheckIntervalMs = 33;
constexpr std::size_t kAppNameMaxChars = 80;
constexpr auto kTapPass = std::chrono::milliseconds(250);

struct KeyNameRow {
  uint16_t code;
  std::string_view name;
};

constexpr auto kKeyNames = std::to_array<KeyNameRow>({
    {0, "A"},          {1, "S"},           {2, "D"},         {3, "F"},          {4, "H"},
    {5, "G"},          {6, "Z"},           {7, "X"},         {8, "C"},          {9, "V"},
    {11, "B"},         {12, "Q"},          {13, "W"},        {14, "E"},         {15, "R"},
    {16, "Y"},         {17, "T"},          {18, "1"},        {19, "2"},         {20, "3"},
    {21, "4"},         {22, "6"},          {23, "5"},        {24, "equal"},     {25, "9"},
    {26, "7"},         {27, "minus"},      {28, "8"},        {29, "0"},         {30, "rightbracket"},
    {31, "O"},         {32, "U"},          {33, "leftbracket"}, {34, "I"},      {35, "P"},
    {36, "return"},    {37, "L"},          {38, "J"},        {39, "quote"},     {40, "K"},
    {41, "semicolon"}, {42, "backslash"},  {43, "comma"},    {44, "slash"},     {45, "N"},
    {46, "M"},         {47, "period"},     {48, "tab"},      {49, "space"},     {50, "backquote"},
    {51, "delete"},    {53, "escape"},     {96, "F5"},       {97, "F6"},        {98, "F7"},
    {99, "F3"},        {100, "F8"},        {101, "F9"},      {103, "F11"},      {109, "F10"},
    {111, "F12"},      {115, "home"},      {116, "pageup"},  {117, "forwarddelete"}, {118, "F4"},
    {119, "end"},      {120, "F2"},        {121, "pagedown"}, {122, "F1"},      {123, "left"},
    {124, "right"},    {125, "down"},      {126, "up"},
});

double tap_round4(double v) { return std::round(v * 10000.0) / 10000.0; }

bool ascii_case_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

std::string clean_app_name(std::string_view raw) {
  const std::string_view trimmed = text::trim(raw);
  std::string out;
  std::size_t chars = 0;
  std::size_t pos = 0;
  while (pos < trimmed.size() && chars < kAppNameMaxChars) {
    const char32_t cp = text::next_code_point(trimmed, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) continue;
    text::append_code_point(out, cp);
    ++chars;
  }
  return out;
}

std::optional<std::string> cursor_name_to_log_locked(const RecordingLog& log) {
  if (!log.current_cursor_name) return std::nullopt;
  if (log.last_logged_cursor_name && *log.last_logged_cursor_name == *log.current_cursor_name) return std::nullopt;
  return log.current_cursor_name;
}

void append_move_locked(RecordingLog& log, uint64_t t, double x, double y, std::optional<std::string> cursor) {
  LogEvent e{.kind = LogEvent::Kind::move, .t = t, .x = x, .y = y};
  e.cursor = std::move(cursor);
  log.events.push_back(std::move(e));
}

struct TapRecorder {
  RecordingLog& log;
  uint64_t t;

  void operator()(const PointerMoveInput& in) {
    const auto point = normalize_point(in.x, in.y, log.rect);
    if (!point) {
      log.last_pointer.reset();
      return;
    }
    log.last_pointer = point;
    auto name = cursor_name_to_log_locked(log);
    if (!name) {
      if (log.last_move_time && t < *log.last_move_time + kMoveIntervalMs) return;
      log.last_move_time = t;
      append_move_locked(log, t, point->first, point->second, std::nullopt);
      return;
    }
    log.last_move_time = t;
    log.last_logged_cursor_name = *name;
    append_move_locked(log, t, point->first, point->second, std::move(name));
  }

  void operator()(const CursorInput& in) {
    log.current_cursor_name = cursor_name(in.signature, log.cursor_table);
    auto name = cursor_name_to_log_locked(log);
    if (!in.periodic || !name || !log.last_pointer) return;
    log.last_logged_cursor_name = *name;
    log.last_move_time = t;
    append_move_locked(log, t, log.last_pointer->first, log.last_pointer->second, std::move(name));
  }

  void operator()(const ClickInput& in) {
    const auto point = normalize_point(in.x, in.y, log.rect);
    if (!point) return;
    static constexpr std::array<const char*, 3> kButtons{"left", "right", "other"};
    LogEvent e{.kind = LogEvent::Kind::click, .t = t, .x = point->first, .y = point->second};
    e.button = kButtons[static_cast<std::size_t>(std::clamp(in.button, 0, 2))];
    log.events.push_back(std::move(e));
  }

  void operator()(const ScrollInput& in) {
    if (log.last_scroll_time && t < *log.last_scroll_time + kScrollIntervalMs) return;
    const auto point = normalize_point(in.x, in.y, log.rect);
    if (!point) return;
    log.last_scroll_time = t;
    log.events.push_back(LogEvent{.kind = LogEvent::Kind::scroll, .t = t, .x = point->first, .y = point->second});
  }

  void operator()(const KeyInput& in) {
    const auto name = key_name(in.code);
    if ((!in.command && !in.control) || !name) {
      log.events.push_back(LogEvent{.kind = LogEvent::Kind::key, .t = t});
      return;
    }
    if (in.autorepeat) return;
    std::string shortcut;
    if (in.control) shortcut += "ctrl+";
    if (in.option) shortcut += "option+";
    if (in.shift) shortcut += "shift+";
    if (in.command) shortcut += "cmd+";
    shortcut += *name;
    if (std::ranges::any_of(log.own_shortcut_names, [&](const std::string& own) { return ascii_case_equal(own, shortcut); }))
      return;
    LogEvent e{.kind = LogEvent::Kind::shortcut, .t = t};
    e.text = std::move(shortcut);
    log.events.push_back(std::move(e));
  }

  void operator()(const AppInput& in) {
    std::string name = clean_app_name(in.name);
    if (name.empty() || (log.last_app_name && *log.last_app_name == name)) return;
    log.last_app_name = name;
    LogEvent e{.kind = LogEvent::Kind::app, .t = t};
    e.text = std::move(name);
    log.events.push_back(std::move(e));
  }
};

}  // namespace

std::optional<std::string_view> key_name(uint16_t code) {
  const auto* row = std::ranges::find(kKeyNames, code, &KeyNameRow::code);
  if (row == kKeyNames.end()) return std::nullopt;
  return row->name;
}

std::optional<std::pair<double, double>> normalize_point(double px, double py, const CaptureRect& rect) {
  if (!std::isfinite(px) || !std::isfinite(py) || !(rect.width > 0) || !(rect.height > 0)) return std::nullopt;
  const double u = (px - rect.x) / rect.width;
  const double v = (py - rect.y) / rect.height;
  if (!(u >= 0 && u <= 1 && v >= 0 && v <= 1)) return std::nullopt;
  return std::pair{tap_round4(u), tap_round4(v)};
}

void record_tap_input(TapContext& context, const TapInput& input) {
  const uint64_t clock_ms = context.clock();
  RecordingLog& log = *context.log;
  std::lock_guard lock(log.mutex);
  if (log.paused_at) return;
  if (log.events.size() >= kRecordingLogCapacity) {
    log.dropped = true;
    return;
  }
  std::visit(TapRecorder{log, log_time(clock_ms, log.paused_ms)}, input);
}

void check_cursor(TapContext& context, bool periodic, CursorSource& cursors) {
  const uint64_t now = context.clock();
  const uint64_t next = context.last_cursor_check > UINT64_MAX - kCursorCheckIntervalMs
                            ? UINT64_MAX
                            : context.last_cursor_check + kCursorCheckIntervalMs;
  if (!periodic && now < next) return;
  context.last_cursor_check = now;
  const auto image = cursors.current();
  if (!image) return;
  record_tap_input(context, CursorInput{cursor_signature(*image), periodic});
}

void check_frontmost_app(TapContext& context, InputTap& tap) {
  auto name = tap.frontmost_app();
  if (!name || name->empty()) return;
  record_tap_input(context, AppInput{std::move(*name)});
}

void run_input_tap(std::promise<bool> ready, std::shared_ptr<RecordingLog> log, RecordingClock clock,
                   std::shared_ptr<std::atomic<bool>> stop, InputTap& tap, CursorSource& cursors) {
  pthread_setname_np(pthread_self(), "cv-tutorial-tap");
  CursorTable table = learn_cursor_table(cursors);
  {
    std::lock_guard lock(log->mutex);
    log->cursor_table = std::move(table);
  }
  TapContext context{std::move(log), std::move(clock)};
  const bool installed = tap.install();
  ready.set_value(installed);
  check_frontmost_app(context, tap);
  const auto deliver = [&](const TapInput& input) {
    if (std::holds_alternative<PointerMoveInput>(input)) check_cursor(context, false, cursors);
    record_tap_input(context, input);
  };
  while (!stop->load()) {
    if (installed)
      tap.pump(kTapPass, deliver);
    else
      std::this_thread::sleep_for(kTapPass);
    check_frontmost_app(context, tap);
    check_cursor(context, true, cursors);
  }
}

}  // namespace pellakin::desktop::video::capture
