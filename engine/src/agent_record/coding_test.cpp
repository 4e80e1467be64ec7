#include "engine/src/agent_record/coding.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::agent {
namespace {

constexpr std::string_view default_text =
    R"({"enabled":false,"workspaceMode":"project","baseRef":null,"startFromOrigin":true,"branchPrefix":"pk/",)"
    R"("setupScript":null,"setupAsync":true,"scripts":[],"checkpoints":true,"interaction":"default",)"
    R"("terminal":false,"editor":null,"cleanup":null,"diffMaxBytes":262144,"allowCommands":[],)"
    R"("shellAccess":"auto","isolateClaudeSettings":true,"leanTools":true,"reviewer":false,"verifyScript":null,)"
    R"("verifyMax":3,"verifyAuto":true,"autoCompactAt":0.7,"parallelRuns":3,"repoMap":true,"warmProcess":true,)"
    R"("sandbox":true})";

TEST(AgentCoding, DefaultRecordWritesTheGoldenText) {
  EXPECT_EQ(write_agent_coding(default_agent_coding()), default_text);
  EXPECT_EQ(read_agent_coding("{}"), default_agent_coding());
  EXPECT_EQ(read_agent_coding(default_text), default_agent_coding());
}

TEST(AgentCoding, ReadsWhatItCanAndWritesEveryKeyBack) {
  auto on = read_agent_coding(R"({"enabled":true,"colour":"red"})");
  ASSERT_TRUE(on) << on.error();
  AgentCoding want;
  want.enabled = true;
  EXPECT_EQ(*on, want);
  EXPECT_EQ(write_agent_coding(*on).find("colour"), std::string::npos);

  auto cleanup = read_agent_coding(R"({"cleanup":{}})");
  ASSERT_TRUE(cleanup);
  EXPECT_NE(write_agent_coding(*cleanup).find(R"("cleanup":{"keepWhen":"uncommitted","afterDays":null})"),
            std::string::npos);

  auto no_compact = read_agent_coding(R"({"autoCompactAt":null})");
  ASSERT_TRUE(no_compact);
  EXPECT_EQ(no_compact->auto_compact_at, std::nullopt);
  EXPECT_EQ(read_agent_coding(write_agent_coding(*no_compact)), *no_compact);

  // The reader keeps values outside the command's limits.
  auto wide = read_agent_coding(R"({"diffMaxBytes":5,"parallelRuns":40,"autoCompactAt":1})");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->diff_max_bytes, 5u);
  EXPECT_EQ(wide->parallel_runs, 40u);
  EXPECT_EQ(wide->auto_compact_at, 1.0);

  auto script = read_agent_coding(R"({"scripts":[{"name":"dev","command":"npm run dev"}]})");
  ASSERT_TRUE(script);
  ASSERT_EQ(script->scripts.size(), 1u);
  EXPECT_EQ(script->scripts[0], (CodingScript{"", "dev", "npm run dev", "play", false, std::nullopt}));
  EXPECT_NE(write_agent_coding(*script).find(
                R"("scripts":[{"id":"","name":"dev","command":"npm run dev","icon":"play","runOnWorktreeCreate":false,"previewUrl":null}])"),
            std::string::npos);
}

TEST(AgentCoding, WrongTypesFailTheWholeRecord) {
  const char* bad[] = {
      R"({"verifyMax":2.0})",        R"({"parallelRuns":-1})",     R"({"enabled":"yes"})",
      R"({"scripts":null})",         R"({"allowCommands":[1]})",   R"({"cleanup":{"afterDays":-3}})",
      R"({"verifyMax":4294967296})", R"({"enabled":true,"enabled":false})", R"([false])",
      R"({"sandbox":true} [])",      "",
  };
  for (const char* text : bad) EXPECT_FALSE(read_agent_coding(text)) << text;
  EXPECT_EQ(read_agent_coding(R"({"verifyMax":2.0})").error(), "invalid type: floating point `2.0`, expected u32");
  EXPECT_EQ(read_agent_coding(R"({"parallelRuns":-1})").error(), "invalid value: integer `-1`, expected u32");
}

TEST(AgentCoding, ValueFormCarriesTheSameContent) {
  AgentCoding c;
  c.enabled = true;
  c.cleanup = Cleanup{"any", 7};
  c.allow_commands = {"npm test"};
  Json v = agent_coding_value(c);
  EXPECT_EQ(json::write(v), write_agent_coding(c));
  auto back = read_agent_coding_value(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  // Sorted, as the agent event writes it.
  EXPECT_TRUE(json::write_sorted(v).starts_with(R"({"allowCommands":["npm test"],"autoCompactAt":0.7,"baseRef":null,)"));
}

}  // namespace
}  // namespace pellakin::agent
