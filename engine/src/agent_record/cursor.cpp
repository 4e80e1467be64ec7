#include "engine/src/agent_record/cursor.hpp"

#include <nlohmann/json.hpp>

namespace pellakin::agent {

Json agent_cursor_value(const AgentCursor& c) {
  Json o = Json::object();
  o["agentId"] = c.agent_id;
  o["action"] = c.action;
  o["x"] = c.x;
  o["y"] = c.y;
  o["w"] = c.w;
  o["h"] = c.h;
  o["label"] = c.label;
  o["approximate"] = c.approximate;
  o["seq"] = c.seq;
  o["originX"] = c.origin_x;
  o["originY"] = c.origin_y;
  return o;
}

}  // namespace pellakin::agent
