#include "engine/src/provider_admin/catalogue.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/fs/files.hpp"
#include "engine/testing/test_engine.hpp"
#include "engine/src/providers/provider_resolution.hpp"
#include "base/testing/answering_http_server.hpp"

namespace pellakin::provider_admin {
namespace {

using pellakin::testing::AnsweringHttpServer;

constexpr int64_t hour = 3'600'000;
constexpr int64_t now = 1'000 * hour;

class Catalogue : public ::testing::Test {
 protected:
  Catalogue() {
    set_test_clock_ms(now);
    engine.core()->child_path.with([&](auto& p) { p = dir.path().string() + ":/usr/bin:/bin"; });
    // The claude stand-in notes every start and answers one model.
    dir.write("claude",
              "#!/bin/sh\necho started >> " + (dir / "starts").string() +
                  "\nread line\necho '{\"type\":\"control_response\",\"response\":{\"request_id\":\"models\","
                  "\"subtype\":\"success\",\"response\":{\"models\":[{\"value\":\"live-1\",\"resolvedModel\":\"r\"}]}}}'\n",
              0755);
  }
  ~Catalogue() override { set_test_clock_ms(0); }
  void cache(const std::string& provider, int64_t fetched_at) {
    engine.exec("INSERT OR REPLACE INTO provider_models (provider, models_json, fetched_at) VALUES ('" + provider +
                "', '[{\"option\":{\"id\":\"cached-1\",\"name\":\"C\",\"isDefault\":true,\"hidden\":false,"
                "\"efforts\":[]},\"resolved\":\"hidden-id\"}]', " + std::to_string(fetched_at) + ")");
  }
  std::string call(const std::string& args) {
    auto r = engine.call("list_models", args);
    return r ? *r : "error: " + r.error();
  }
  int starts() {
    auto text = fs::read_file_if_exists(dir / "starts").value();
    return text ? static_cast<int>(std::count(text->begin(), text->end(), '\n')) : 0;
  }
  testing::TempDir dir;
  pellakin::testing::TestEngine engine;
};

TEST_F(Catalogue, CacheFreshnessDecidesWhenToGoLive) {
  cache("claude", now - 23 * hour);
  EXPECT_EQ(call(R"({"provider":"claude"})"),
            R"({"provider":"claude","models":[{"id":"cached-1","name":"C","description":null,"isDefault":true,)"
            R"("hidden":false,"efforts":[],"defaultEffort":null,"fastTier":null,"contextWindow":null}],)"
            R"("source":"cache","fetchedAt":)" + std::to_string(now - 23 * hour) + R"(,"error":null})");
  EXPECT_EQ(starts(), 0);

  cache("claude", now - 24 * hour);
  std::string live = call(R"({"provider":"claude","refresh":null})");
  EXPECT_TRUE(live.starts_with(R"({"provider":"claude","models":[{"id":"live-1",)")) << live;
  EXPECT_TRUE(live.ends_with(R"("source":"live","fetchedAt":)" + std::to_string(now) + R"(,"error":null})")) << live;
  EXPECT_EQ(live.find("\"r\""), std::string::npos);  // the resolved id stays in the cache
  EXPECT_EQ(starts(), 1);
  auto stored = engine.core()->with_db(
      [](sqlite::Database& db) { return db.query_value<std::string>("SELECT models_json FROM provider_models").value(); });
  EXPECT_NE(stored->find(R"("resolved":"r")"), std::string::npos);
}

TEST_F(Catalogue, FailedLiveAttemptsFallBack) {
  cache("claude", now - hour);
  dir.write("claude", "#!/bin/sh\nexit 1\n", 0755);
  std::string refreshed = call(R"({"provider":"claude","refresh":true})");
  EXPECT_TRUE(refreshed.ends_with(R"("source":"cache","fetchedAt":)" + std::to_string(now - hour) +
                                  R"(,"error":"The provider closed before listing models"})"))
      << refreshed;

  engine.core()->codex_program = "codex-missing";
  std::string fallback = call(R"({"provider":"codex"})");
  EXPECT_TRUE(fallback.starts_with(R"({"provider":"codex","models":[{"id":"gpt-6-luna",)")) << fallback;
  EXPECT_TRUE(fallback.ends_with(R"("source":"fallback","fetchedAt":null,"error":"codex-missing is not installed"})"))
      << fallback;

  EXPECT_EQ(call(R"({"provider":"gemini","refresh":true})"),
            R"({"provider":"gemini","models":[],"source":"fallback","fetchedAt":null,"error":null})");
  engine.exec("INSERT INTO custom_providers (id, label, kind, command, model, created_at) "
              "VALUES ('mine', 'Mine', 'acp', 'x', 'big-model', 1)");
  EXPECT_TRUE(call(R"({"provider":"mine","refresh":true})")
                  .starts_with(R"({"provider":"mine","models":[{"id":"big-model","name":"big-model",)"));

  EXPECT_EQ(call(R"({"provider":"nobody"})"), "error: " + providers::unknown_provider_text());
  EXPECT_EQ(call(R"({"provider":"claude","refresh":"yes"})").substr(0, 19), "error: invalid args");
  auto rows = engine.core()->with_db(
      [](sqlite::Database& db) { return db.query_value<int64_t>("SELECT COUNT(*) FROM provider_models").value(); });
  EXPECT_EQ(rows, std::optional<int64_t>(1));
}

TEST_F(Catalogue, EndpointLiveThenCached) {
  AnsweringHttpServer server(AnsweringHttpServer::json_answer(R"({"data":[{"id":"served","context_length":4096}]})"));
  engine.exec("INSERT INTO custom_providers (id, label, kind, base_url, model, created_at) VALUES ('llm', 'L', "
              "'endpoint', '" + server.base() + "/v1', NULL, 1)");
  EXPECT_NE(call(R"({"provider":"llm"})").find(R"("contextWindow":4096}],"source":"live")"), std::string::npos);
  EXPECT_NE(call(R"({"provider":"llm"})").find(R"("source":"cache")"), std::string::npos);
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace pellakin::provider_admin
