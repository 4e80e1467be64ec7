// A served engine warms the model catalogue of its agents' providers once it is up: the scripted
// claude and an HTTP endpoint on 127.0.0.1 are asked when their cache row is missing or stale,
// never when it is fresh, and an agent-protocol agent's program is never started for it.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/json/json.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/answering_http_server.hpp"
#include "engine/testing/claude_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

constexpr const char* claude_models =
    R"([{"value":"default","displayName":"Default","resolvedModel":"claude-warm-resolved"},)"
    R"({"value":"opus-warm","displayName":"Opus warm"}])";

int models_listed(const ClaudeServe& serve) {
  int n = 0;
  for (const auto& rec : serve.fake_log()) n += rec.contains("models_listed") ? 1 : 0;
  return n;
}

int64_t fetched_at(ClaudeServe& serve, const std::string& provider) {
  return serve.sql_value("SELECT fetched_at FROM provider_models WHERE provider = '" + provider + "'");
}

int lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(ModelWarm, ServeStartCachesTheListsItLacksAndAsksNothingFresh) {
  AnsweringHttpServer endpoint(AnsweringHttpServer::json_answer(R"({"object":"list","data":[{"id":"served-1"}]})"));
  ClaudeServe serve("{}", {{"PK_FAKE_MODELS", claude_models}});
  ASSERT_TRUE(serve.ready()) << serve.why();
  // The agent-protocol program notes each start of its own.
  const auto acp_starts = serve.folder("acp") / "starts";
  const auto acp_program = serve.folder("acp") / "agent";
  {
    std::ofstream(acp_program) << "#!/bin/sh\necho started >> '" << acp_starts.string() << "'\nexit 1\n";
    std::filesystem::permissions(acp_program, std::filesystem::perms::owner_all);
  }
  serve.sql_exec("INSERT INTO custom_providers (id, label, kind, base_url, created_at) "
                 "VALUES ('zz-llm', 'Endpoint', 'endpoint', '" + endpoint.base() + "/v1', 1)");
  serve.sql_exec("INSERT INTO custom_providers (id, label, kind, command, created_at) "
                 "VALUES ('acp-agent', 'Acp', 'acp', '" + acp_program.string() + "', 1)");
  ASSERT_FALSE(serve.add_agent("Cla").empty());
  for (const char* provider : {"zz-llm", "acp-agent"}) {
    std::string name = std::string("A-") + provider;
    auto agent = serve.rpc("create_agent", Json{{"name", name},
                                                {"provider", provider},
                                                {"workspace", serve.folder("ws-" + name).string()},
                                                {"access", "edit"}});
    ASSERT_TRUE(agent && agent->contains("id")) << serve.rpc_error("create_agent", Json{{"name", name}});
  }
  ASSERT_EQ(serve.sql_value("SELECT COUNT(*) FROM provider_models"), 0);
  const int acp_before = lines_of(acp_starts);

  // The providers are warmed one after another in name order: the endpoint comes last.
  ASSERT_TRUE(serve.restart()) << serve.why();
  ASSERT_TRUE(eventually([&] { return fetched_at(serve, "zz-llm") > 0; }, std::chrono::seconds(60)))
      << serve.fake_log_text();
  EXPECT_EQ(models_listed(serve), 1);
  EXPECT_EQ(endpoint.requests().size(), 1u);
  EXPECT_EQ(lines_of(acp_starts), acp_before);
  EXPECT_EQ(serve.sql_value("SELECT COUNT(*) FROM provider_models WHERE provider = 'acp-agent'"), 0);
  // The resolved id behind the alias is kept in the row.
  EXPECT_EQ(serve.sql_value("SELECT COUNT(*) FROM provider_models WHERE provider = 'claude' AND "
                            "models_json LIKE '%opus-warm%' AND models_json LIKE '%claude-warm-resolved%'"),
            1);

  // The agent's models now come from the cache, without a new start of the program.
  auto listed = serve.rpc("list_models", Json{{"provider", "claude"}});
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["source"], "cache") << json::write(*listed);
  EXPECT_EQ((*listed)["fetchedAt"], fetched_at(serve, "claude"));
  ASSERT_EQ((*listed)["models"].size(), 2u);
  EXPECT_EQ((*listed)["models"][1]["id"], "opus-warm");
  EXPECT_EQ(models_listed(serve), 1);

  // Next start: the stale endpoint row is asked again, the fresh claude row is left alone.
  serve.stop(SIGTERM);
  serve.sql_exec("UPDATE provider_models SET fetched_at = 1 WHERE provider = 'zz-llm'");
  const int64_t claude_fetched = fetched_at(serve, "claude");
  ASSERT_TRUE(serve.restart()) << serve.why();
  ASSERT_TRUE(eventually([&] { return fetched_at(serve, "zz-llm") > 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(endpoint.requests().size(), 2u);
  EXPECT_EQ(fetched_at(serve, "claude"), claude_fetched);
  EXPECT_EQ(models_listed(serve), 1);
  EXPECT_EQ(lines_of(acp_starts), acp_before);
}

}  // namespace
}  // namespace pellakin::e2e
