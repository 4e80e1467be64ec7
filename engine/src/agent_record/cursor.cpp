#include "engine/src/agent_record/cursor.hpp"

#include <nlohmann/json.hpp>

#include "base/record/record_fields.hpp"

namespace pellakin::agent {
namespace {

constexpr record::Field<AgentCursor> cursor_fields[] = {
    {"agentId", &AgentCursor::agent_id}, {"action", &AgentCursor::action}, {"x", &AgentCursor::x},
    {"y", &AgentCursor::y}, {"w", &AgentCursor::w}, {"h", &AgentCursor::h}, {"label", &AgentCursor::label},
    {"approximate", &AgentCursor::approximate}, {"seq", &AgentCursor::seq}, {"originX", &AgentCursor::origin_x},
    {"originY", &AgentCursor::origin_y},
};

}  // namespace

Json agent_cursor_value(const AgentCursor& c) { return record::to_json<AgentCursor>(c, cursor_fields); }

}  // namespace pellakin::agent
