#include "engine/src/computer/action_descriptions.hpp"

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "engine/src/computer/clip_one_line.hpp"
#include "engine/src/computer/off_limits.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::computer {

const char* mouse_kind_label(act::MouseKind kind) {
  switch (kind) {
    case act::MouseKind::click: return "Click";
    case act::MouseKind::double_click: return "Double-click";
    case act::MouseKind::triple_click: return "Triple-click";
    case act::MouseKind::right_click: return "Right-click";
    case act::MouseKind::middle_click: return "Middle-click";
    case act::MouseKind::move: return "Move";
    case act::MouseKind::drag: return "Drag";
    case act::MouseKind::scroll: return "Scroll";
  }
  return "Click";
}

ActionDescription describe_computer_action(const ComputerAction& action, std::string_view app,
                                           const std::optional<std::string>& target,
                                           const std::optional<PixelTarget>& point, const std::vector<std::string>& reasons,
                                           bool ask_to_confirm, bool secure_text) {
  const std::string app_text = clip_one_line(app, 60);
  const std::string target_text = target.value_or("");
  ActionDescription d;
  std::optional<std::string> typed;
  if (std::holds_alternative<act::Click>(action)) {
    d.summary = fmt::format("{}: click {}", app_text, target_text);
  } else if (const auto* set = std::get_if<act::SetValue>(&action)) {
    d.summary = fmt::format("{}: set {}", app_text, target_text);
    typed = set->text;
  } else if (const auto* key = std::get_if<act::Key>(&action)) {
    d.summary = fmt::format("{}: press {}", app_text, clip_one_line(key->keys, 200));
  } else if (const auto* type = std::get_if<act::Type>(&action)) {
    d.summary = fmt::format("{}: type {} characters", app_text, text::char_count(type->text));
    typed = type->text;
  } else if (const auto* scroll = std::get_if<act::Scroll>(&action)) {
    d.summary = fmt::format("{}: scroll {} in {}", app_text, scroll->direction, target_text);
  } else if (const auto* open = std::get_if<act::OpenApp>(&action)) {
    d.summary = fmt::format("Open the app {}", clip_one_line(open->app, 200));
  } else if (const auto* url = std::get_if<act::OpenUrl>(&action)) {
    d.summary = fmt::format("Open {}", clip_one_line(rt::redact_secrets(url->url), 200));
  } else if (const auto* mouse = std::get_if<act::Mouse>(&action)) {
    d.summary = fmt::format("{}: {} at {},{}", app_text, mouse_kind_label(mouse->kind), point ? point->x : 0,
                            point ? point->y : 0);
    if (mouse->why) d.summary += fmt::format(" ({})", clip_one_line(*mouse->why, 200));
  } else {
    d.summary = app_text;
  }

  d.prompt = fmt::format("App: {}\nAction: {}", app_text, action_kind_name(action));
  if (target) d.prompt += "\nTarget: " + *target;
  if (typed)
    d.prompt += "\nText: " + (secure_text ? std::string("(hidden)") : clip_one_line(rt::redact_secrets(*typed), 200));
  if (const auto* mouse = std::get_if<act::Mouse>(&action); mouse && point) {
    d.prompt += fmt::format("\nTarget: screen point {},{} (pixel {},{} of the screenshot)", point->x, point->y, mouse->x,
                            mouse->y);
    if (point->drop) d.prompt += fmt::format(", dropped at {},{}", point->drop->first, point->drop->second);
    if (!point->window_title.empty()) d.prompt += "\nWindow: " + clip_one_line(point->window_title, 200);
    if (mouse->why) d.prompt += "\nReason given: " + clip_one_line(*mouse->why, 200);
  }
  if (!reasons.empty()) d.prompt += "\nWhy this needs care: " + fmt::format("{}", fmt::join(reasons, "; "));
  if (ask_to_confirm) d.prompt += "\nSay or type \"confirm\" to allow it.";
  return d;
}

std::string describe_mouse_detail(const act::Mouse& mouse, const std::optional<PixelTarget>& point) {
  std::string out = fmt::format("{} at pixel {},{}", mouse_kind_label(mouse.kind), mouse.x, mouse.y);
  if (point) {
    out += fmt::format(" = point {},{}", point->x, point->y);
    if (point->drop) out += fmt::format(" to point {},{}", point->drop->first, point->drop->second);
  }
  if (mouse.direction) out += fmt::format(" {} {}", *mouse.direction, mouse.amount);
  if (!mouse.modifiers.empty()) out += fmt::format(" with {}", fmt::join(mouse.modifiers, "+"));
  if (mouse.why) out += "; why: " + *mouse.why;
  return out;
}

bool app_in_list(std::string_view app, const std::vector<std::string>& list) {
  const std::string wanted = normalize_app_name(app);
  for (const auto& entry : list)
    if (normalize_app_name(entry) == wanted) return true;
  return false;
}

bool maybe_app_in_list(const std::optional<std::string>& app, const std::vector<std::string>& list) {
  return app && app_in_list(*app, list);
}

}  // namespace pellakin::computer
