#include "desktop/src/commands/time_focus.hpp"

#include "desktop/src/app/app_events.hpp"
#include <fmt/format.h>

#include "desktop/src/app/system_notifications.hpp"
#include "desktop/src/commands/bodies.hpp"
#include "desktop/src/tracker/service_sync/focus_sync.hpp"
#include "desktop/src/tracker/service_sync/time_state.hpp"

namespace pellakin::desktop {
namespace {

// Reaches the shell only through the main-thread link, which drops the notice once it is gone.
rt::Task<void> focus_shortcut_run(std::shared_ptr<MainThreadLink> main, Shell* shell, std::function<void()> announce,
                                  std::shared_ptr<tracker::TimeState> state) {
  bool active = false;
  {
    std::lock_guard lock(state->focus.mutex);
    active = state->focus.run.has_value();
  }
  std::string title;
  std::string body;
  if (!active) {
    tracker::LastFocus last;
    if (state->tracker) last = tracker::time_settings_snapshot(*state->tracker->shared).last_focus;
    auto beginning = tracker::focus_begin(state, last.task_id, last.project_id, last.planned_min, std::move(announce));
    const auto status = co_await std::move(beginning);
    title = "Focus started";
    body = fmt::format("{} minutes. Ctrl+Alt+F ends it.", status.planned_minutes);
  } else {
    auto finishing = tracker::focus_finish(state, true, false, std::move(announce));
    const auto status = co_await std::move(finishing);
    title = "Focus complete";
    body = status.message.value_or("Session recorded.");
  }
  main->post([shell, title, body] { show_notification(*shell, title, body); });
}

}  // namespace

std::optional<rt::Task<void>> focus_shortcut_task(Shell& shell) {
  auto state = shell.managed().get<tracker::TimeState>();
  if (!state) return std::nullopt;
  return focus_shortcut_run(shell.main_thread_link(), &shell, focus_announcer(shell), std::move(state));
}

void start_focus_shortcut_task(Shell& shell) {
  if (auto task = focus_shortcut_task(shell)) rt::spawn(std::move(*task));
}

std::function<void()> focus_announcer(Shell& shell) {
  return [link = shell.main_thread_link(), &shell] {
    link->post([&shell] { emit_to_tray_and_capture(shell, "time-changed"); });
  };
}

rt::Task<Result<Json>> focus_start_command(CommandInputs in) {
  auto beginning = tracker::focus_begin(in.state<tracker::TimeState>(), in.optional_text("taskId"), in.optional_text("projectId"),
                               in.whole("plannedMinutes"), focus_announcer(in.shell()));
  co_return tracker::focus_status_json(co_await std::move(beginning));
}

rt::Task<Result<Json>> focus_complete_command(CommandInputs in) {
  auto finishing = tracker::focus_finish(in.state<tracker::TimeState>(), true, in.flag("completeTask"), focus_announcer(in.shell()));
  co_return tracker::focus_status_json(co_await std::move(finishing));
}

rt::Task<Result<Json>> focus_abandon_command(CommandInputs in) {
  auto finishing = tracker::focus_finish(in.state<tracker::TimeState>(), false, false, focus_announcer(in.shell()));
  co_return tracker::focus_status_json(co_await std::move(finishing));
}

rt::Task<Result<Json>> focus_status_command(CommandInputs in) {
  auto state = in.state<tracker::TimeState>();
  if (in.flag("refresh")) {
    auto refreshing = tracker::focus_refresh(state);
    co_await std::move(refreshing);
  }
  co_return tracker::focus_status_json(focus_status_snapshot(state->focus, state->clock.get()));
}

rt::Task<Result<Json>> focus_tasks_command(CommandInputs in) {
  auto listing = tracker::focus_tasks(in.state<tracker::TimeState>());
  co_return co_await std::move(listing);
}

}  // namespace pellakin::desktop
