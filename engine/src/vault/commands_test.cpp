#include "engine/src/vault/commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "base/core/clock.hpp"
#include "engine/src/dispatch/dispatcher.hpp"
#include "engine/src/dispatch/table.hpp"
#include "engine/testing/vault_engine.hpp"

namespace pellakin::vault {
namespace {

using pellakin::testing::VaultEngine;

// The handlers run through their table rows, as a call reaches them.
const dispatch::CommandEntry& row_of(std::string_view name) {
  const dispatch::CommandEntry* row = dispatch::find_command(name);
  if (!row) throw std::logic_error("no row for the command");
  return *row;
}

struct CommandTest : ::testing::Test {
  dispatch::CommandReply in_place(std::string_view name, const std::string& args) {
    dispatch::CommandContext ctx{engine.core(), nullptr};
    return rt::block_on(dispatch::run_command(row_of(name), ctx, json::parse(args).value()));
  }
  dispatch::CommandReply blocking(std::string_view name, const std::string& args = "{}") {
    dispatch::CommandContext ctx{engine.core(), nullptr};
    auto job = dispatch::blocking_job(row_of(name), ctx, json::parse(args).value());
    if (!job) return std::unexpected(job.error());
    return (*job)();
  }
  VaultEngine engine;
};

TEST_F(CommandTest, VaultEntriesFromSetToDelete) {
  EXPECT_EQ(in_place("vault_status", "{}").value(), R"({"available":true,"backend":"memory","reason":null})");
  set_test_clock_ms(5000);
  EXPECT_EQ(in_place("vault_set", R"({"name":"B_KEY","value":"value-b","note":"  for b  "})").value(),
            R"({"name":"B_KEY","note":"for b","source":"manual","createdAt":5000})");
  EXPECT_EQ(in_place("vault_set", R"({"name":"A","value":"value-a"})").value(),
            R"({"name":"A","note":"","source":"manual","createdAt":5000})");
  set_test_clock_ms(0);
  std::string listed = blocking("vault_list").value();
  EXPECT_EQ(listed, R"([{"name":"A","note":"","source":"manual","createdAt":5000},)"
                    R"({"name":"B_KEY","note":"for b","source":"manual","createdAt":5000}])");
  EXPECT_EQ(listed.find("value-"), std::string::npos);

  EXPECT_EQ(in_place("vault_set", R"({"name":"A"})").error(),
            "invalid args `value` for command `vault_set`: command vault_set missing required key value");
  EXPECT_EQ(in_place("vault_set", R"({"name":"a","value":"v"})").error(), "Invalid vault name");
  EXPECT_EQ(in_place("vault_delete", R"({"name":"A"})").value(), "null");
  EXPECT_FALSE(engine.memory().values.contains("A"));

  engine.memory().available = false;
  EXPECT_EQ(in_place("vault_status", "{}").value(), R"({"available":false,"backend":"memory","reason":"switched off"})");
  EXPECT_EQ(in_place("vault_set", R"({"name":"C","value":"v"})").error(), "No keychain available");
}

TEST_F(CommandTest, AgentSwitchesAnswerWithTheAgentAndPublishIt) {
  engine.add_agent("a1");
  engine.add_agent("ro", "readonly");
  engine.add_entry("KEY_ONE", "value-one");
  auto granted = blocking("set_agent_vault", R"({"agentId":"a1","names":["KEY_ONE"]})");
  ASSERT_TRUE(granted) << granted.error();
  Json agent = json::parse(*granted).value();
  EXPECT_EQ(agent["id"], "a1");
  EXPECT_EQ(agent["vaultNames"], Json::array({"KEY_ONE"}));
  EXPECT_EQ(engine.event_names(), std::vector<std::string>{"agent://agent"});

  auto github = blocking("set_agent_github", R"({"agentId":"a1","enabled":true})");
  ASSERT_TRUE(github);
  EXPECT_EQ(json::parse(*github).value()["github"], true);
  EXPECT_EQ(blocking("set_agent_github", R"({"agentId":"ro","enabled":true})").error(),
            "GitHub needs edit or full access");
  EXPECT_EQ(blocking("set_agent_vault", R"({"agentId":"ro","names":["KEY_ONE"]})").error(),
            "Read-only agents cannot use the vault");
  EXPECT_EQ(engine.event_names().size(), 2u);
  EXPECT_EQ(blocking("set_agent_vault", R"({"agentId":"a1","names":"KEY_ONE"})").error(),
            "invalid args `names` for command `set_agent_vault`: invalid type: string \"KEY_ONE\", expected a sequence");
  EXPECT_EQ(blocking("set_agent_github", R"({"agentId":"a1"})").error(),
            "invalid args `enabled` for command `set_agent_github`: command set_agent_github missing required key enabled");
}

TEST_F(CommandTest, BridgeAndGitHubRepliesAndArgumentErrors) {
  EXPECT_EQ(in_place("github_status", "{}").value(),
            R"({"installed":false,"signedIn":false,"user":null,"hint":"Install the GitHub CLI (gh) to use this connector."})");
  EXPECT_EQ(in_place("bridge_status", R"({"provider":"bitwarden"})").value(),
            R"({"provider":"bitwarden","installed":false,"signedIn":false,"account":null,)"
            R"("hint":"Install the Bitwarden CLI (bw) to use this bridge."})");
  EXPECT_EQ(in_place("bridge_search", R"({"provider":"bitwarden"})").error(),
            "invalid args `query` for command `bridge_search`: command bridge_search missing required key query");
  EXPECT_EQ(in_place("bridge_import", R"({"provider":"1password","itemId":"x","name":7})").error(),
            "invalid args `name` for command `bridge_import`: invalid type: integer `7`, expected a string");
}

// The command table's rows reach these handlers by name.
TEST_F(CommandTest, TheTableRowsLeadHere) {
  auto call = [&](const std::string& name, const std::string& args) {
    dispatch::CommandContext ctx{engine.core(), nullptr};
    return rt::block_on(dispatch::call_command(ctx, name, json::parse(args).value()));
  };
  engine.add_agent("a1");
  EXPECT_EQ(call("vault_set", R"({"name":"ROW_KEY","value":"row-value"})").value().substr(0, 20), R"({"name":"ROW_KEY","n)");
  EXPECT_EQ(call("vault_list", "{}").value().substr(0, 19), R"([{"name":"ROW_KEY",)");
  EXPECT_TRUE(call("set_agent_vault", R"({"agentId":"a1","names":["ROW_KEY"]})"));
  EXPECT_TRUE(call("set_agent_github", R"({"agentId":"a1","enabled":false})"));
  EXPECT_EQ(call("vault_delete", R"({"name":"ROW_KEY"})").value(), "null");
  EXPECT_EQ(call("vault_status", "{}").value(), R"({"available":true,"backend":"memory","reason":null})");
  EXPECT_EQ(call("bridge_status", R"({"provider":"x"})").error(), "Unknown provider");
  EXPECT_EQ(call("bridge_search", R"({"provider":"x","query":""})").error(), "Unknown provider");
  EXPECT_EQ(call("bridge_import", R"({"provider":"x","itemId":"i","name":"N"})").error(), "Unknown provider");
  EXPECT_TRUE(call("github_status", "{}"));
}

}  // namespace
}  // namespace pellakin::vault
