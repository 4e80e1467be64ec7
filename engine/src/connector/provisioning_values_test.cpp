#include "engine/src/connector/provisioning_values.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/src/connector/connector_rows.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::connector {
namespace {

std::optional<Json> jv(std::string_view text) { return *json::parse(text); }

TEST(ProvisioningValues, WordsFromLooseValues) {
  EXPECT_EQ(effort_word(jv(R"("xhigh")")), "xhigh");
  EXPECT_EQ(effort_word(jv(R"("none")")), "none");
  for (auto bad : {R"("High")", R"(" high")", "3", "null", R"({"e":"high"})", R"("same")"})
    EXPECT_EQ(effort_word(jv(bad)), std::nullopt) << bad;
  EXPECT_EQ(effort_word(std::nullopt), std::nullopt);

  EXPECT_EQ(agent_kind_word(jv(R"("coding")")), "coding");
  EXPECT_EQ(agent_kind_word(jv(R"("lead")")), "lead");
  for (auto other : {R"("Lead")", R"("standard")", "1", "null", "[]"}) EXPECT_EQ(agent_kind_word(jv(other)), "standard");
  EXPECT_EQ(agent_kind_word(std::nullopt), "standard");

  const std::tuple<std::optional<std::string>, bool, std::string> access[] = {
      {std::nullopt, false, "edit"}, {" \u00a0", true, "edit"},     {"full", false, "edit"},
      {" full ", true, "full"},      {"readonly", false, "readonly"}, {" Odd word\t", false, "Odd word"},
  };
  for (const auto& [text, allow, want] : access) EXPECT_EQ(access_word(text, allow), want) << text.value_or("-");

  EXPECT_EQ(identifier_chars("My Server! (ü) a-b_c.9"), "MyServera-b_c9");
  EXPECT_EQ(identifier_chars("ü !"), "");
  EXPECT_EQ(texts_without({"a", "b", "a", "c"}, "a"), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(texts_without({"b"}, "a"), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(texts_without({"a"}, "a").empty());
}

TEST(ProvisioningValues, McpAddressesAndServerNames) {
  const std::pair<const char*, bool> addresses[] = {
      {"https://mcp.example.com/x", true},
      {"https://h", true},
      {"http://localhost:8080/mcp", true},
      {"http://127.0.0.1/mcp", true},
      {"http://[::1]:9/mcp", true},
      {"http://10.0.0.5/x", false},
      {"http://LOCALHOST/x", false},
      {"http://localhost.evil.com/x", false},
      {"http://127.0.0.1.nip.io/x", false},
      {"HTTPS://mcp.example.com", false},
      {"https://user@mcp.example.com", false},
      {"https://mcp.example.com/a@b", false},
      {"https:///path", false},
      {"https://", false},
      {"https://a b", false},
      {"https://a\u00a0b", false},
      {"https://a\x7f" "b", false},
      {"ftp://h/x", false},
      {"mcp.example.com", false},
  };
  for (auto [url, usable] : addresses) EXPECT_EQ(usable_mcp_address(url), usable) << url;

  EXPECT_EQ(connector_mcp_name("My Server!", "3fa85f64-5717-4562-b3fc-2c963f66afa6"), "MyServer-3fa85f64");
  EXPECT_EQ(connector_mcp_name(std::nullopt, "AB-cd"), "corvessa-abcd");
  EXPECT_EQ(connector_mcp_name("!!", "--"), "corvessa-agent");
  auto long_name = connector_mcp_name(std::string(40, 'p'), "3fa85f64-5717");
  EXPECT_EQ(long_name, std::string(23, 'p') + "-3fa85f64");
  EXPECT_EQ(long_name.size(), 32u);
}

TEST(ConnectorAgentRows, UpsertKeepsRepoAndCodingModeAndAcksReadStrictly) {
  testing::TestEngine engine;
  auto& db = engine.db();
  ConnectorAgentRow row{"r1", "l1", 0, false, std::nullopt, "coding", std::string("https://github.com/a/b"), std::nullopt};
  ASSERT_TRUE(save_connector_agent(db, row, 5));
  ASSERT_TRUE(set_connector_coding_mode(db, "r1", "worktree"));
  row.revision = 3;
  row.token_received = true;
  row.mcp_server_id = "m1";
  row.repo.reset();
  ASSERT_TRUE(save_connector_agent(db, row, 6));
  auto found = find_connector_agent(db, "r1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->revision, 3);
  EXPECT_TRUE(found->token_received);
  EXPECT_EQ(found->mcp_server_id, "m1");
  EXPECT_EQ(found->repo, "https://github.com/a/b");
  EXPECT_EQ(found->coding_mode, "worktree");
  EXPECT_EQ(engine.scalar("SELECT updated_at FROM connector_agents"), "6");
  EXPECT_FALSE(find_connector_agent(db, "r2"));
  delete_connector_agent(db, "r1");
  EXPECT_FALSE(find_connector_agent(db, "r1"));

  EXPECT_TRUE(load_secret_acks(db).empty());
  ASSERT_TRUE(save_secret_acks(db, {"x1", "x\"2"}));
  EXPECT_EQ(engine.setting("connector_secret_acks"), R"(["x1","x\"2"])");
  EXPECT_EQ(load_secret_acks(db), (std::vector<std::string>{"x1", "x\"2"}));
  for (auto stored : {R"(["x1",2])", R"({"x1":1})", "not json"}) {
    engine.exec_args("UPDATE settings SET value = ?1 WHERE key = 'connector_secret_acks'", std::string(stored));
    EXPECT_TRUE(load_secret_acks(db).empty()) << stored;
  }
}

}  // namespace
}  // namespace pellakin::connector
