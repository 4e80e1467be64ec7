#include "engine/src/cloud/swarm_request.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::cloud {
namespace {

Result<SwarmRequest> read(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return parse_swarm_request(*value);
}

TEST(SwarmRequest, Variants) {
  auto status = read(R"({"op":"swarm_status","agent":"a1","task":7,"extra":[1]})");
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(std::holds_alternative<SwarmStatus>(*status));
  EXPECT_EQ(std::get<SwarmStatus>(*status).task, 7);

  auto spawn = read(R"({"op":"swarm_spawn","agent":"a1","task":null,
                        "jobs":[{"title":"t1","prompt":"p1","x":0},["t2","p2"]]})");
  ASSERT_TRUE(spawn) << spawn.error();
  const auto& s = std::get<SwarmSpawn>(*spawn);
  EXPECT_EQ(s.jobs, (std::vector<SwarmJob>{{"t1", "p1"}, {"t2", "p2"}}));
  EXPECT_FALSE(s.task);

  auto none = read(R"({"op":"swarm_integrate","agent":"a1","threadIds":null})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(std::get<SwarmIntegrate>(*none).thread_ids);
  auto two = read(R"({"op":"swarm_integrate","agent":"a1","threadIds":[4,5],"task":1})");
  ASSERT_TRUE(two);
  EXPECT_EQ(std::get<SwarmIntegrate>(*two).thread_ids, (std::vector<int64_t>{4, 5}));
  EXPECT_TRUE(std::holds_alternative<SwarmEnabled>(*read(R"({"op":"swarm_enabled","agent":"a"})")));
}

TEST(SwarmRequest, ErrorsTable) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"op":"swarm_spawn","agent":"a","jobs":[["t","p"],{"title":"t"}]})",
       "invalid args `jobs` for command `swarm_spawn`: job 2: missing field `prompt`"},
      {R"({"op":"swarm_status","task":1})",
       "invalid args `agent` for command `swarm_status`: command swarm_status missing required key agent"},
      {R"({"op":"swarm_spawn","agent":"a"})",
       "invalid args `jobs` for command `swarm_spawn`: command swarm_spawn missing required key jobs"},
      {R"({"op":"swarm_spawn","agent":"a","jobs":[["only"]]})",
       "invalid args `jobs` for command `swarm_spawn`: job 1: invalid length 1, expected struct Job with 2 elements"},
      {R"({"op":"swarm_nope","agent":"a"})",
       "unknown variant `swarm_nope`, expected one of `swarm_enabled`, `swarm_spawn`, `swarm_status`, "
       "`swarm_integrate`"},
      {R"({"op":"swarm_status","agent":5})",
       "invalid args `agent` for command `swarm_status`: invalid type: integer `5`, expected a string"},
      {R"({"op":"swarm_status","agent":"a","task":"7"})",
       "invalid args `task` for command `swarm_status`: invalid type: string \"7\", expected i64"},
      {R"({"op":"swarm_integrate","agent":"a","threadIds":[1.5]})",
       "invalid args `threadIds` for command `swarm_integrate`: invalid type: floating point `1.5`, expected i64"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // A member given twice never reaches the reader: the strict JSON reader refuses the line.
  EXPECT_FALSE(json::parse(R"({"op":"swarm_status","agent":"a","agent":"b"})"));
}

TEST(SwarmPossible, AllThreeConditions) {
  struct Case {
    bool enabled;
    const char* mode;
    uint32_t runs;
    bool possible;
  };
  for (const Case& c : {Case{true, "worktree", 2, true}, Case{true, "worktree", 1, false},
                        Case{false, "worktree", 4, false}, Case{true, "folder", 4, false}}) {
    agent::AgentCoding coding;
    coding.enabled = c.enabled;
    coding.workspace_mode = c.mode;
    coding.parallel_runs = c.runs;
    EXPECT_EQ(swarm_possible(coding), c.possible) << c.mode << " " << c.runs;
  }
}

}  // namespace
}  // namespace pellakin::cloud
