#include "engine/src/computer/mouse_cursor.hpp"

#include "base/text/utf8.hpp"
#include "engine/src/computer/action_descriptions.hpp"
#include "engine/src/computer/action_words.hpp"
#include "engine/src/computer/clip_one_line.hpp"
#include "engine/src/computer/risk_judgement.hpp"
#include "engine/src/computer/tool_states.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::computer {

MouseLock::~MouseLock() {
  if (core_) tool_states(*core_).mouse_holder.with([](auto& holder) { holder.reset(); });
}

Result<MouseLock> lock_mouse(core::CorePtr core, std::string_view agent_id) {
  const bool taken = tool_states(*core).mouse_holder.with([&](std::optional<std::string>& holder) {
    if (holder && *holder != agent_id) return false;
    holder = std::string(agent_id);
    return true;
  });
  if (!taken) return fail("another agent is using the mouse right now; try again in a moment");
  return MouseLock(std::move(core));
}

std::string cursor_label_for_keys(std::string_view keys) {
  const ActionKeys combo = parse_action_keys(keys);
  if (combo.modifiers.empty() && text::char_count(combo.key) == 1) return "key";
  return clip_one_line(keys, 60);
}

std::string cursor_label_for_text(std::string_view typed) {
  const bool blank = text::trim(typed).empty();
  if (text::char_count(typed) > 20 || typed.find_first_of("\r\n") != std::string_view::npos || blank ||
      rt::redact_secrets(typed) != typed)
    return "typing\u2026";
  return clip_one_line(typed, 60);
}

void publish_cursor_event(core::Core& core, std::string_view agent_id, std::string_view action, std::string_view label,
                          const CursorBox& box) {
  core.computer.owner.with([&](std::optional<std::string>& owner) { owner = std::string(agent_id); });
  agent::AgentCursor cursor;
  cursor.agent_id = std::string(agent_id);
  cursor.action = std::string(action);
  cursor.label = clip_one_line(label, 60);
  cursor.x = box.x;
  cursor.y = box.y;
  cursor.w = box.w;
  cursor.h = box.h;
  cursor.approximate = box.approximate;
  cursor.seq = core.computer.cursor_seq.fetch_add(1) + 1;
  core::emit_computer_cursor(core, cursor);
}

const char* cursor_word(const ComputerAction& action) {
  if (std::holds_alternative<act::Click>(action)) return "click";
  if (std::holds_alternative<act::SetValue>(action) || std::holds_alternative<act::Type>(action)) return "type";
  if (std::holds_alternative<act::Key>(action)) return "key";
  if (std::holds_alternative<act::Scroll>(action)) return "scroll";
  if (const auto* m = std::get_if<act::Mouse>(&action)) {
    if (m->kind == act::MouseKind::scroll) return "scroll";
    if (m->kind == act::MouseKind::move || m->kind == act::MouseKind::drag) return "move";
    return "click";
  }
  return "open";
}

std::string cursor_label(const ComputerAction& action, const std::optional<SnapshotNode>& element) {
  if (const auto* k = std::get_if<act::Key>(&action)) return cursor_label_for_keys(k->keys);
  if (const auto* t = std::get_if<act::Type>(&action)) return cursor_label_for_text(t->text);
  if (const auto* s = std::get_if<act::SetValue>(&action)) return cursor_label_for_text(s->text);
  if (element) return element->name.empty() ? element->role : element->name;
  if (const auto* m = std::get_if<act::Mouse>(&action)) return m->why.value_or(mouse_kind_label(m->kind));
  if (const auto* o = std::get_if<act::OpenApp>(&action)) return o->app;
  if (std::holds_alternative<act::OpenUrl>(action)) return "open";
  return action_kind_name(action);
}

CursorBox cursor_box(const ComputerAction& action, const std::optional<SnapshotNode>& element,
                     const std::optional<SnapshotNode>& focused,
                     const std::optional<std::pair<int32_t, int32_t>>& pointer, const std::optional<Bounds>& front_box) {
  auto from = [](const Bounds& b, bool approximate) { return CursorBox{b.x, b.y, b.width, b.height, approximate}; };
  if (pointer) return CursorBox{pointer->first - 12, pointer->second - 12, 24, 24, false};
  if (is_element_action(action)) {
    if (element && element->bounds) return from(*element->bounds, false);
    return front_box ? from(*front_box, true) : CursorBox{};
  }
  if (std::holds_alternative<act::Type>(action) && focused && focused->bounds) return from(*focused->bounds, false);
  if (std::holds_alternative<act::Type>(action) || std::holds_alternative<act::Key>(action))
    return front_box ? from(*front_box, true) : CursorBox{};
  return CursorBox{};
}

}  // namespace pellakin::computer
