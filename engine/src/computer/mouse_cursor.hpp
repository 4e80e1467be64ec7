#pragma once
// One agent at a time has the real mouse; every action moves the agent cursor and tells the
// owner where the agent works ("computer://cursor").
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/core/result.hpp"
#include "engine/src/computer/computer_backend.hpp"
#include "engine/src/computer/tool_args.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::computer {

// Releases the mouse when dropped, also when the call holding it is dropped.
class MouseLock {
 public:
  explicit MouseLock(core::CorePtr core) : core_(std::move(core)) {}
  MouseLock(MouseLock&& other) noexcept : core_(std::move(other.core_)) {}
  MouseLock(const MouseLock&) = delete;
  MouseLock& operator=(const MouseLock&) = delete;
  MouseLock& operator=(MouseLock&&) = delete;
  ~MouseLock();

 private:
  core::CorePtr core_;
};

Result<MouseLock> lock_mouse(core::CorePtr core, std::string_view agent_id);

struct CursorBox {
  int32_t x = 0, y = 0, w = 0, h = 0;
  bool approximate = true;
};

std::string cursor_label_for_keys(std::string_view keys);
std::string cursor_label_for_text(std::string_view text);
// What the agent cursor shows for an action: its word ("click", "type", "key", "scroll", "move",
// "open"), its label, and the box it stands on (a 24-pixel square on the pointer's point; else the
// element's, or for typing the focused element's; else the front window's, marked approximate).
const char* cursor_word(const ComputerAction& action);
std::string cursor_label(const ComputerAction& action, const std::optional<SnapshotNode>& element);
CursorBox cursor_box(const ComputerAction& action, const std::optional<SnapshotNode>& element,
                     const std::optional<SnapshotNode>& focused,
                     const std::optional<std::pair<int32_t, int32_t>>& pointer, const std::optional<Bounds>& front_box);
// Makes the agent the computer owner and sends the event; the overlay here shows nothing.
void publish_cursor_event(core::Core& core, std::string_view agent_id, std::string_view action, std::string_view label,
                          const CursorBox& box);

}  // namespace pellakin::computer
