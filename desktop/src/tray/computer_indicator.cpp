#include "desktop/src/tray/computer_indicator.hpp"

#include <mutex>

#include "base/text/utf8.hpp"
#include "desktop/src/account/session_lifecycle.hpp"
#include "desktop/src/commands/command_inputs.hpp"
#include "desktop/src/tray/engine_controls.hpp"
#include "desktop/src/tray/indicator_state.hpp"
#include "desktop/src/links/url_parts.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/window/native_dialogs.hpp"
#include "desktop/src/runner/engine_protocol.hpp"
#include "desktop/src/runner/engine_supervisor.hpp"

namespace pellakin::desktop {
namespace {

constexpr std::string_view kIndicatorLog = "corvessa_desktop_lib::indicator";
constexpr int kBarWidth = 340, kBarHeight = 44, kBarTop = 8;

// The session last announced: an assistant's name and when its computer use began.
struct SeenSession {
  std::string agent;
  uint64_t since_ms = 0;
};
std::mutex g_seen_mutex;  // taken before the tray state's lock, never after it
std::optional<SeenSession> g_seen;

std::optional<runner::ComputerActive> computer_record(Shell& shell) {
  auto supervisor = shell.managed().get<runner::EngineSupervisor>();
  if (!supervisor) return std::nullopt;
  auto snapshot = supervisor->engine_status_snapshot();
  if (!snapshot.engine) return std::nullopt;
  return snapshot.engine->computer_active;
}

void open_indicator_window(Shell& shell, const runner::ComputerActive& record) {
  WindowSpec spec;
  spec.label = kIndicatorLabel;
  spec.url = app_page_url(fmt::format("/indicator.html?agent={}&actions={}", form_encode(record.agent), record.actions));
  spec.title = "Assistant at work";
  spec.width = kBarWidth;
  spec.height = kBarHeight;
  spec.resizable = false;
  spec.decorations = false;
  spec.always_on_top = true;
  spec.sticky = true;
  spec.focus_on_map = false;
  spec.position = indicator_position(shell.monitor_facts());
  if (auto made = shell.create_window(spec); !made)
    log::error(kIndicatorLog, "computer use: indicator window failed: {}", made.error());
}

}  // namespace

std::string computer_tray_line(std::string_view agent) {
  std::string name = runner::clean_engine_text(agent, 60);
  if (name.empty()) name = "An assistant";
  if (text::char_count(name) > 24) name = text::copy_n_chars(name, 23) + "\xE2\x80\xA6";
  return fmt::format("\xE2\x97\x8F {} is using this computer", name);
}

void set_tray_computer_line(Shell& shell, std::optional<std::string> line) {
  auto indicator = shell.managed().get<IndicatorState>();
  if (!indicator) return;
  {
    std::lock_guard lock(indicator->mutex);
    indicator->label = std::move(line);
  }
  refresh_tray_texts(shell);
}

std::optional<std::pair<int, int>> indicator_position(const MonitorFacts& monitor) {
  if (!monitor.width || monitor.scale <= 0) return std::nullopt;
  const double x = (*monitor.width - kBarWidth * monitor.scale) / 2 + monitor.x;
  const double y = monitor.y + kBarTop * monitor.scale;
  return std::pair{static_cast<int>(x), static_cast<int>(y)};
}

void refresh_computer_indicator(Shell& shell) {
  auto record = computer_record(shell);
  std::unique_lock seen(g_seen_mutex);
  if (!record) {
    if (shell.has_window(kIndicatorLabel)) shell.destroy_window(kIndicatorLabel);
    if (std::exchange(g_seen, std::nullopt)) {
      log::info(kIndicatorLog, "computer use: ended");
      set_tray_computer_line(shell, std::nullopt);
    }
    return;
  }
  const bool fresh = !g_seen || g_seen->agent != record->agent || g_seen->since_ms != record->since_ms;
  g_seen = SeenSession{record->agent, record->since_ms};
  seen.unlock();

  set_tray_computer_line(shell, computer_tray_line(record->agent));
  if (fresh) {
    log::info(kIndicatorLog, "computer use: an assistant started");
    (void)shell.notify("An assistant is using this computer",
                       fmt::format("{} is using the screen, mouse and keyboard. Stop it from {} or the small window "
                                   "at the top of the screen.",
                                   record->agent, tray_rows_place(shell)));
  }
  if (!shell.has_window(kIndicatorLabel)) {
    open_indicator_window(shell, *record);
  } else {
    shell.emit_to_window(kIndicatorLabel, "computer-active", Json{{"actions", record->actions}, {"agent", record->agent}});
  }
}

void show_setting_refused_notice(Shell& shell, const std::string& text) {
  show_warning_dialog(shell, "The setting was not changed", text);
}

void show_folder_refused_notice(Shell& shell, const std::string& text) {
  show_warning_dialog(shell, "This folder cannot be used", text);
}

Result<Json> computer_stop_now_command(const CommandInputs& in) {
  if (in.window() != kIndicatorLabel) return std::unexpected("Not allowed here.");
  if (!in.state<runner::EngineSupervisor>()) return std::unexpected("Agents are not running.");
  // The engine's pipe is written on a thread of its own; its verdict comes with the next status.
  stop_computer_use_row(in.shell());
  return Json(nullptr);
}

}  // namespace pellakin::desktop
