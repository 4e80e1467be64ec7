#include "engine/src/vault/commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "engine/src/vault/test_vault.hpp"

namespace pellakin::vault {
namespace {

using testing::TestEngine;

struct CommandTest : ::testing::Test {
  dispatch::CommandReply in_place(rt::Task<dispatch::CommandReply> (*handler)(dispatch::CommandContext, Json),
                                  const std::string& args) {
    dispatch::CommandContext ctx{engine.core, nullptr};
    return rt::block_on(handler(ctx, json::parse(args).value()));
  }
  dispatch::CommandReply blocking(Result<dispatch::BlockingJob> (*handler)(const dispatch::CommandContext&, const Json&)) {
    dispatch::CommandContext ctx{engine.core, nullptr};
    auto job = handler(ctx, Json::object());
    if (!job) return std::unexpected(job.error());
    return (*job)();
  }
  TestEngine engine;
};

TEST_F(CommandTest, VaultEntriesFromSetToDelete) {
  EXPECT_EQ(in_place(vault_status_command, "{}").value(), R"({"available":true,"backend":"memory","reason":null})");
  set_test_clock_ms(5000);
  EXPECT_EQ(in_place(vault_set_command, R"({"name":"B_KEY","value":"value-b","note":"  for b  "})").value(),
            R"({"name":"B_KEY","note":"for b","source":"manual","createdAt":5000})");
  EXPECT_EQ(in_place(vault_set_command, R"({"name":"A","value":"value-a"})").value(),
            R"({"name":"A","note":"","source":"manual","createdAt":5000})");
  set_test_clock_ms(0);
  std::string listed = blocking(vault_list_command).value();
  EXPECT_EQ(listed, R"([{"name":"A","note":"","source":"manual","createdAt":5000},)"
                    R"({"name":"B_KEY","note":"for b","source":"manual","createdAt":5000}])");
  EXPECT_EQ(listed.find("value-"), std::string::npos);

  EXPECT_EQ(in_place(vault_set_command, R"({"name":"A"})").error(),
            "invalid args `value` for command `vault_set`: command vault_set missing required key value");
  EXPECT_EQ(in_place(vault_set_command, R"({"name":"a","value":"v"})").error(), "Invalid vault name");
  EXPECT_EQ(in_place(vault_delete_command, R"({"name":"A"})").value(), "null");
  EXPECT_FALSE(engine.memory().values.contains("A"));

  engine.memory().available = false;
  EXPECT_EQ(in_place(vault_status_command, "{}").value(), R"({"available":false,"backend":"memory","reason":"switched off"})");
  EXPECT_EQ(in_place(vault_set_command, R"({"name":"C","value":"v"})").error(), "No keychain available");
}

TEST_F(CommandTest, BridgeAndGitHubRepliesAndArgumentErrors) {
  EXPECT_EQ(in_place(github_status_command, "{}").value(),
            R"({"installed":false,"signedIn":false,"user":null,"hint":"Install the GitHub CLI (gh) to use this connector."})");
  EXPECT_EQ(in_place(bridge_status_command, R"({"provider":"bitwarden"})").value(),
            R"({"provider":"bitwarden","installed":false,"signedIn":false,"account":null,)"
            R"("hint":"Install the Bitwarden CLI (bw) to use this bridge."})");
  EXPECT_EQ(in_place(bridge_search_command, R"({"provider":"bitwarden"})").error(),
            "invalid args `query` for command `bridge_search`: command bridge_search missing required key query");
  EXPECT_EQ(in_place(bridge_import_command, R"({"provider":"1password","itemId":"x","name":7})").error(),
            "invalid args `name` for command `bridge_import`: invalid type: integer `7`, expected a string");
}

}  // namespace
}  // namespace pellakin::vault
