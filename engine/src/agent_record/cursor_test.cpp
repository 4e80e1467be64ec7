#include "engine/src/agent_record/cursor.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::agent {
namespace {

TEST(AgentCursorValue, WrittenInItsOrderByteForByte) {
  AgentCursor c{"a1", "click", "Save \"x\"", 7, -10, 20, 30, 40, -1, 2, true};
  EXPECT_EQ(json::write(agent_cursor_value(c)),
            R"({"agentId":"a1","action":"click","x":-10,"y":20,"w":30,"h":40,"label":"Save \"x\"","approximate":true,)"
            R"("seq":7,"originX":-1,"originY":2})");
}

}  // namespace
}  // namespace pellakin::agent
