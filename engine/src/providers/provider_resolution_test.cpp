#include "engine/src/providers/provider_resolution.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "engine/src/db/open.hpp"

namespace pellakin::providers {
namespace {

class Resolution : public ::testing::Test {
 protected:
  Resolution() : db(std::move(*db::open_database(dir / "pellakin.sqlite3"))) {}
  void add(const std::string& id, const std::string& kind, std::optional<std::string> command,
           std::optional<std::string> base_url, const std::string& args = "[]", const std::string& env = "{}") {
    db.execute("INSERT INTO custom_providers (id, label, kind, command, args_json, env_json, base_url, model, created_at) "
               "VALUES (?1, ?1, ?2, ?3, ?4, ?5, ?6, 'm1', 0)",
               id, kind, command, args, env, base_url)
        .value();
  }
  std::optional<ProviderSpec> resolve(std::string_view name) { return resolve_provider_spec(db, name).value(); }

  testing::TempDir dir;
  sqlite::Database db;
};

TEST_F(Resolution, BuiltinsWinInOrder) {
  add("claude", "endpoint", std::nullopt, "http://x");
  add("vibe", "endpoint", std::nullopt, "http://x");
  EXPECT_EQ(resolve("claude"), ProviderSpec(CliProvider{CliKind::claude}));
  EXPECT_EQ(resolve("codex"), ProviderSpec(CliProvider{CliKind::codex}));
  EXPECT_EQ(resolve("vibe"), ProviderSpec(AcpProvider{"Mistral Vibe", "vibe-acp", {}, std::nullopt,
                                                      {{"VIBE_ENABLE_TELEMETRY", "false"}}}));
  EXPECT_EQ(std::get<AcpProvider>(*resolve("grok")).args, (std::vector<std::string>{"agent", "stdio"}));
  EXPECT_EQ(std::get<AcpProvider>(*resolve("copilot")).args, (std::vector<std::string>{"--acp", "--stdio"}));
  EXPECT_EQ(builtin_acp_agents().size(), 9u);
  for (const char* other : {"Claude", " claude", "codex2"}) EXPECT_EQ(resolve(other), std::nullopt) << other;
}

TEST_F(Resolution, CustomProviders) {
  add("mine", "acp", "my-agent", std::nullopt, "not json", R"({"K":"v"})");
  add("llm", "endpoint", std::nullopt, "http://127.0.0.1:8080/v1", "[]", R"({"API_KEY":1})");
  add("no-command", "acp", std::nullopt, std::nullopt);
  add("no-url", "endpoint", std::nullopt, std::nullopt);
  add("capital", "Endpoint", std::nullopt, "http://x");
  EXPECT_EQ(resolve("mine"), ProviderSpec(AcpProvider{"mine", "my-agent", {}, "m1", {{"K", "v"}}}));
  EXPECT_EQ(resolve("llm"), ProviderSpec(EndpointProvider{"llm", "http://127.0.0.1:8080/v1", "m1", {}}));
  for (const char* none : {"no-command", "no-url", "capital", "absent"}) EXPECT_EQ(resolve(none), std::nullopt) << none;
}

TEST_F(Resolution, DatabaseErrorIsReturned) {
  db.exec("DROP TABLE custom_providers").value();
  EXPECT_FALSE(resolve_provider_spec(db, "anything").has_value());
  EXPECT_TRUE(resolve_provider_spec(db, "claude").has_value());
}

}  // namespace
}  // namespace pellakin::providers
