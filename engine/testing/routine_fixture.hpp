#pragma once
// Tests only: the agent a1 ("Ada") with one hourly routine, the target most webhook tests aim at.
#include <cstdint>
#include <string>

#include "base/json/json.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::automation {

// Adds a1 and its routine of `prompt`; the routine's id.
inline int64_t add_ada_with_routine(testing::TestEngine& engine, const std::string& prompt) {
  engine.add_agent(testing::AgentSpec{.id = "a1", .name = "Ada"});
  auto made = engine.call("create_routine", json::write(Json{{"agentId", "a1"}, {"prompt", prompt}, {"everyMinutes", 60}}));
  return json::parse(made.value()).value()["id"].get<int64_t>();
}

}  // namespace pellakin::automation
