#include "engine/src/pipeline/agent_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/src/chat/test_chat.hpp"

namespace pellakin::pipeline {
namespace {

TEST(RunnerMode, DataFolderComparedByComponents) {
  core::Core core;
  core.data_dir = "/tmp/pk-runner-test/data";
  EXPECT_FALSE(runner_mode(core));
  register_runner_data_dir("/tmp//pk-runner-test/./data/");
  EXPECT_TRUE(runner_mode(core));
  core.data_dir = "/tmp/pk-runner-test/other";
  EXPECT_FALSE(runner_mode(core));
}

TEST(ComputerAccessSetting, OnlyExactValues) {
  chat::testing_chat::ChatEngine engine;
  EXPECT_EQ(computer_access_setting(engine.core()), "protected");
  const std::pair<const char*, const char*> cases[] = {
      {"full", "full"}, {"whole", "whole"}, {"Full", "protected"}, {"protected", "protected"}, {"", "protected"}};
  for (const auto& [stored, want] : cases) {
    engine.exec(std::string("INSERT OR REPLACE INTO settings (key, value) VALUES ('connector.computerAccess', '") + stored + "')");
    EXPECT_EQ(computer_access_setting(engine.core()), want) << stored;
  }
}

mcp::McpServer server(const std::string& name, const std::string& tools = "allow",
                      std::map<std::string, std::string> modes = {}) {
  mcp::McpServer s;
  s.name = name;
  s.tools = tools;
  s.tool_modes = std::move(modes);
  return s;
}

std::string norm(std::string s) {
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
}

TEST(McpToolMatch, PrefixRestAndModes) {
  EXPECT_EQ(sanitize_tool_name("a.b c-d\u00e9"), "a_b_c-d_");
  auto gh = server("git-hub", "allow", {{"create.issue", "ask"}, {"list files", "deny"}});
  for (std::string name : {"mcp__git-hub__create_issue", "mcp__git_hub__create-issue"}) {
    auto m = match_mcp_tool(name, norm(name), gh);
    ASSERT_TRUE(m) << name;
    EXPECT_EQ(m->mode, "ask") << name;
  }
  auto listing = match_mcp_tool("mcp__git-hub__list_files", norm("mcp__git-hub__list_files"), gh);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->rest, "list_files");
  EXPECT_EQ(listing->mode, "deny");
  auto other = match_mcp_tool("mcp__git-hub__push", norm("mcp__git-hub__push"), gh);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->mode, std::nullopt);
  EXPECT_FALSE(match_mcp_tool("mcp__git-hub__", "mcp__git_hub__", gh));
  EXPECT_FALSE(match_mcp_tool("mcp__files__x", "mcp__files__x", gh));
}

TEST(McpToolMatch, OrderStrictestThenLongestName) {
  auto files = server("files");
  auto cloud = server("files__cloud");
  std::string name = "mcp__files__cloud__list";
  auto a = match_mcp_tool(name, name, files);
  auto b = match_mcp_tool(name, name, cloud);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->rest, "cloud__list");
  EXPECT_EQ(b->rest, "list");
  std::vector<McpToolMatch> all = {*a, *b};
  std::stable_sort(all.begin(), all.end(), mcp_match_order);
  EXPECT_EQ(all[0].server->name, "files__cloud");

  auto denying = server("z", "allow", {{"t", "deny"}});
  auto asking = server("a-much-longer-name", "ask");
  auto d = match_mcp_tool("mcp__z__t", "mcp__z__t", denying);
  auto k = match_mcp_tool("mcp__a-much-longer-name__t", "mcp__a_much_longer_name__t", asking);
  ASSERT_TRUE(d && k);
  EXPECT_TRUE(mcp_match_order(*d, *k));
  EXPECT_FALSE(mcp_match_order(*k, *d));
}

}  // namespace
}  // namespace pellakin::pipeline
