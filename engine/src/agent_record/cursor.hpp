#pragma once
// One update of the on-screen agent cursor and its `computer://cursor` payload.
#include <cstdint>
#include <string>

#include "base/json/json.hpp"

namespace pellakin::agent {

struct AgentCursor {
  std::string agent_id;
  std::string action;  // "move", a click, "hide", ...
  std::string label;
  uint64_t seq = 0;
  int64_t x = 0, y = 0, w = 0, h = 0;
  int64_t origin_x = 0, origin_y = 0;
  bool approximate = false;
  bool operator==(const AgentCursor&) const = default;
};

Json agent_cursor_value(const AgentCursor& cursor);

// The on-screen agent cursor; hide may block.
class CursorOverlay {
 public:
  virtual ~CursorOverlay() = default;
  virtual void hide() = 0;
};

}  // namespace pellakin::agent
