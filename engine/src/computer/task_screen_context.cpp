#include "engine/src/computer/task_screen_context.hpp"

#include <fmt/format.h>

#include "engine/src/computer/clip_one_line.hpp"
#include "engine/src/computer/risk_judgement.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::computer {
namespace {

// How the backend names the engine itself as the app in front.
constexpr std::string_view kOwnAppName = "Pellakin";

}  // namespace

std::optional<TaskScreenContext> read_screen_context(core::Core& core, int64_t task_id) {
  auto backend = core.computer.backend;
  if (!backend) return std::nullopt;
  auto front = backend->front_window();
  if (!front || front->app_name.empty()) return std::nullopt;
  if (front->app_name != kOwnAppName) return TaskScreenContext{task_id, front->app_name, front->title, false};
  // The engine's own window is in front: what the user works in is the window just behind it.
  auto behind = backend->top_window();
  if (!behind || behind->app_name.empty()) return std::nullopt;
  return TaskScreenContext{task_id, behind->app_name, behind->title, true};
}

void note_task_screen_context(core::Core& core, TaskScreenContext context) {
  tool_states(core).screen_contexts.with([&](auto& list) {
    list.push_back(std::move(context));
    while (list.size() > 64) list.pop_front();
  });
}

std::optional<TaskScreenContext> task_screen_context(core::Core& core, int64_t task_id) {
  return tool_states(core).screen_contexts.with([&](const auto& list) -> std::optional<TaskScreenContext> {
    for (const auto& entry : list) {
      if (entry.task_id == task_id) return entry;
    }
    return std::nullopt;
  });
}

std::string add_spoken_app_hint(core::Core& core, int64_t task_id, std::string refusal) {
  if (refusal != kOwnAppInFrontRefusal && refusal != kOwnWindowOffLimits) return refusal;
  auto screen = task_screen_context(core, task_id);
  if (!screen) return refusal;
  const std::string app = clip_one_line(rt::redact_secrets(screen->app_name), 60);
  if (app.empty()) return refusal;
  return fmt::format("{}. When the user spoke, {} was the app they were in: computer_open {}", refusal, app, app);
}

}  // namespace pellakin::computer
