#include "engine/src/agent_record/agent_json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace pellakin::agent {
namespace {

Agent busy_agent() {
  Agent a;
  a.id = "a";
  a.name = "Ann";
  a.provider = "claude";
  a.model = "opus";
  a.workspace = "/w";
  a.access = "edit";
  a.status = "running";
  a.usage = {1.25, 10, 20, 3};
  a.created_at = 5;
  a.section_id = 4;
  a.backup_models = BackupModels{false, {{"codex", "luna"}}};
  a.usage_limit_return = UsageLimitReturn{"claude", "sonnet", std::nullopt, "limit"};
  a.active_run = ActiveRun{"codex", "luna", "low"};
  a.skills = {"pdf"};
  a.cache_ttl = "5m";
  a.engine_choice = EngineChoice{EngineSlot{"secret-model", "max"}, std::nullopt};
  return a;
}

TEST(AgentJson, ReplyAndEventCarryTheSameContentInTheirOwnOrders) {
  Agent a = busy_agent();
  std::string reply;
  write_agent_json(a, reply);
  Json value = agent_value(a);
  EXPECT_EQ(value.size(), 42u);
  EXPECT_EQ(json::write(value), reply);
  EXPECT_TRUE(reply.starts_with(
      R"({"id":"a","name":"Ann","provider":"claude","model":"opus","workspace":"/w","access":"edit","persona":null,)"
      R"("personaByRun":false,"collab":false,"sessionId":null,"status":"running","usage":{"costUsd":1.25,"inputTokens":10,)"
      R"("outputTokens":20,"runs":3},"createdAt":5,"title":null,"description":null,"pinned":false,)"
      R"("hidden":false,"sectionId":4,"position":0,"avatarSeed":"","contextTokens":0,"contextWindow":0,)"
      R"("backupModels":{"automatic":false,"order":[{"provider":"codex","model":"luna"}]},)"
      R"("usageLimitReturn":{"provider":"claude","model":"sonnet","effort":null,"cause":"limit"},)"
      R"("pendingApprovals":0,"mcpServerIds":[],"skills":["pdf"],"vaultNames":[],"github":false,)"
      R"("browserProfile":null,"effort":null,"fastMode":false,"extraDirs":[],)"
      R"("activeRun":{"provider":"codex","model":"luna","effort":"low"},"notify":null,"unread":0,"coding":{)"))
      << reply;
  EXPECT_NE(reply.find(R"(,"planFirst":false,"savers":{"brevity":"brief","cheapSubagents":true,"route":"off"},)"
                       R"("computer":{"enabled":false,)"),
            std::string::npos);
  EXPECT_TRUE(reply.ends_with(
      R"(,"cacheTtl":"5m","cloud":{"enabled":false,"provider":"veskel","maxBoxes":3,"maxMinutes":30,)"
      R"("secrets":[],"keyConsent":false}})"));
  EXPECT_EQ(reply.find("secret-model"), std::string::npos);  // the engine choice stays inside

  std::string event = json::write_sorted(value);
  EXPECT_TRUE(event.starts_with(R"({"access":"edit","activeRun":{"effort":"low","model":"luna","provider":"codex"},)"
                                R"("avatarSeed":"","backupModels":{"automatic":false,"order":[{"model":"luna",)"
                                R"("provider":"codex"}]},"browserProfile":null,"cacheTtl":"5m","cloud":{)"))
      << event;
  EXPECT_NE(event.find(R"("usageLimitReturn":{"cause":"limit","effort":null,"model":"sonnet","provider":"claude"},)"
                       R"("vaultNames":[],"workspace":"/w"})"),
            std::string::npos);
  EXPECT_EQ(json::write_sorted(*json::parse(reply)), event);
}

TEST(AgentJson, NumbersAbsentValuesListsAndReplies) {
  Agent a = busy_agent();
  a.usage.cost_usd = std::numeric_limits<double>::infinity();
  EXPECT_NE(json::write(agent_value(a)).find(R"("usage":{"costUsd":null,)"), std::string::npos);
  // The reply is written member by member, nested records too; it stays the record's JSON
  // form, null members, lists, numbers beyond 32 bits and texts to escape included.
  Agent configured = busy_agent();
  configured.coding.scripts = {CodingScript{"s1", "Dev \"server\"", "npm run dev", "play", true, "http://localhost:3000"}};
  configured.coding.cleanup = Cleanup{"any", 7};
  configured.coding.base_ref = "main";
  configured.coding.diff_max_bytes = uint64_t{1} << 63;
  configured.coding.allow_commands = {"make", "npm test"};
  configured.coding.auto_compact_at = std::nullopt;
  configured.savers = AgentSavers{"off", false, "auto"};
  configured.computer.allow_apps = {"Finder", "Notes\n"};
  configured.computer.max_steps = 7;
  configured.cloud.secrets = {"GH_TOKEN"};
  configured.cloud.key_consent = true;
  Agent no_compact_cost = configured;
  no_compact_cost.coding.auto_compact_at = std::numeric_limits<double>::quiet_NaN();
  for (const Agent& form : {a, Agent{}, configured, no_compact_cost}) {
    std::string written;
    write_agent_json(form, written);
    EXPECT_EQ(written, json::write(agent_value(form)));
  }
  a.usage.cost_usd = 0;
  EXPECT_NE(json::write(agent_value(a)).find(R"("usage":{"costUsd":0.0,)"), std::string::npos);

  EXPECT_EQ(write_agent_list_json({}), "[]");
  Agent b = busy_agent();
  b.id = "b";
  std::string list = write_agent_list_json({a, b});
  std::string one, two;
  write_agent_json(a, one);
  write_agent_json(b, two);
  EXPECT_EQ(list, "[" + one + "," + two + "]");

  EXPECT_EQ(reply_agent(a), one);
  auto failed = reply_agent(std::unexpected(std::string("agent not found")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "agent not found");
}

// Instructions a sandboxed run wrote as it made the agent are marked; the user's own, and a mark
// left without instructions, are not.
TEST(AgentJson, MarksInstructionsASandboxedRunWrote) {
  struct Case {
    std::optional<std::string> persona;
    std::optional<int64_t> writer_reach;
    bool marked;
  };
  for (const Case& c : {Case{"Deploy on push.", 3, true}, Case{"Deploy on push.", 0, true},
                        Case{"Deploy on push.", std::nullopt, false}, Case{std::nullopt, 3, false}}) {
    Agent a = busy_agent();
    a.persona = c.persona;
    a.persona_writer_reach = c.writer_reach;
    std::string reply;
    write_agent_json(a, reply);
    EXPECT_EQ(json::parse(reply)->value("personaByRun", !c.marked), c.marked) << reply;
    EXPECT_EQ(agent_value(a).value("personaByRun", !c.marked), c.marked);
  }
}

}  // namespace
}  // namespace pellakin::agent
