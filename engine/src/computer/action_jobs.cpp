#include "engine/src/computer/action_jobs.hpp"

namespace pellakin::computer {

rt::Task<void> refresh_pointer_baseline(core::Core& core, std::shared_ptr<ComputerBackend> backend,
                                        std::string agent_id) {
  auto reading = rt::run_blocking([backend] { return backend->input_activity(); });
  auto read = co_await std::move(reading);
  std::optional<std::pair<int32_t, int32_t>> at;
  if (read && *read) at = std::make_pair((**read).mouse_x, (**read).mouse_y);
  with_agent_state(core, agent_id, [&](AgentComputerState& s) {
    if (s.last_pointer) s.last_pointer = at;
    if (s.last_action_at) s.last_action_at = std::chrono::steady_clock::now();
  });
}

MouseAction mouse_action_for(const act::Mouse& mouse, std::optional<std::pair<int32_t, int32_t>> drop) {
  MouseAction out;
  const auto amount = static_cast<int32_t>(mouse.amount);
  switch (mouse.kind) {
    case act::MouseKind::click: out.first = 1; break;
    case act::MouseKind::double_click: out.first = 2; break;
    case act::MouseKind::triple_click: out.first = 3; break;
    case act::MouseKind::right_click: out.button = 1, out.first = 1; break;
    case act::MouseKind::middle_click: out.button = 2, out.first = 1; break;
    case act::MouseKind::move: out.kind = MouseAction::Kind::move; break;
    case act::MouseKind::drag:
      out.kind = MouseAction::Kind::drag;
      out.first = drop ? drop->first : 0;
      out.second = drop ? drop->second : 0;
      break;
    case act::MouseKind::scroll: {
      out.kind = MouseAction::Kind::scroll;
      const std::string direction = mouse.direction.value_or("down");
      if (direction == "up") out.second = amount;
      else if (direction == "left") out.first = -amount;
      else if (direction == "right") out.first = amount;
      else out.second = -amount;
      break;
    }
  }
  return out;
}

Status run_action_job(ComputerBackend& backend, const ComputerAction& action, const std::optional<Bounds>& bounds,
                      const std::optional<MouseAction>& mouse, const StopFlag& stop) {
  if (const auto* click = std::get_if<act::Click>(&action))
    return click->physical ? backend.click_element_by_mouse(click->ref, bounds, stop) : backend.helper_click(click->ref);
  if (const auto* set = std::get_if<act::SetValue>(&action)) return backend.helper_set_value(set->ref, set->text);
  if (const auto* key = std::get_if<act::Key>(&action)) return backend.helper_press(key->keys);
  if (const auto* type = std::get_if<act::Type>(&action)) return backend.helper_type(type->text);
  if (const auto* scroll = std::get_if<act::Scroll>(&action))
    return backend.helper_scroll(scroll->ref, scroll->direction, scroll->amount);
  if (const auto* open = std::get_if<act::OpenApp>(&action)) return backend.open_app(open->app);
  if (const auto* url = std::get_if<act::OpenUrl>(&action)) return backend.open_url(url->url);
  if (std::holds_alternative<act::Mouse>(action)) {
    if (!mouse)
      return fail(
          "take a screenshot first: computer_mouse needs a computer_screenshot from the last 120 seconds and uses "
          "pixels of that image");
    return backend.mouse_action(*mouse, stop);
  }
  return fail("unknown tool");
}

}  // namespace pellakin::computer
