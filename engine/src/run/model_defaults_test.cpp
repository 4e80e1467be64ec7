#include "engine/src/run/model_defaults.hpp"

#include <gtest/gtest.h>

#include "engine/src/providers/provider_resolution.hpp"

namespace pellakin::run {
namespace {

using providers::ModelOption;

TEST(FallbackModels, BuiltInProgramLists) {
  auto claude = fallback_models(providers::CliProvider{providers::CliKind::claude});
  std::vector<std::tuple<std::string, std::string, bool>> rows;
  for (const auto& m : claude) {
    rows.emplace_back(m.id, m.name, m.is_default);
    EXPECT_EQ(m.efforts, (std::vector<std::string>{"low", "medium", "high", "xhigh", "max"}));
    EXPECT_EQ(m.default_effort, "high");
    EXPECT_FALSE(m.context_window);
    EXPECT_FALSE(m.description || m.fast_tier || m.hidden);
  }
  EXPECT_EQ(rows, (std::vector<std::tuple<std::string, std::string, bool>>{{"default", "Default", true},
                                                                           {"opus", "Opus", false},
                                                                           {"sonnet", "Sonnet", false},
                                                                           {"haiku", "Haiku", false},
                                                                           {"fable", "Fable", false}}));

  auto codex = fallback_models(providers::CliProvider{providers::CliKind::codex});
  ModelOption luna{"gpt-6-luna", "GPT-6-Luna", {}, true, false, {"low", "medium", "high", "xhigh", "max"}, "medium", {},
                   272000};
  EXPECT_EQ(codex, std::vector<ModelOption>{luna});
}

TEST(FallbackModels, AgentsAndEndpointsOfferTheirOneModel) {
  ModelOption bare{"qwen3:8b", "qwen3:8b", {}, true, false, {}, {}, {}, {}};
  EXPECT_EQ(fallback_models(providers::AcpProvider{"Local", "agent", {}, "qwen3:8b", {}}), std::vector<ModelOption>{bare});
  EXPECT_TRUE(fallback_models(providers::AcpProvider{"Gemini", "gemini", {"--acp"}, {}, {}}).empty());
  EXPECT_EQ(fallback_models(providers::EndpointProvider{"Ollama", "http://127.0.0.1:11434/v1", "qwen3:8b", {}}),
            std::vector<ModelOption>{bare});
  EXPECT_TRUE(fallback_models(providers::EndpointProvider{"Ollama", "http://127.0.0.1:11434/v1", {}, {}}).empty());
}

TEST(ModelRules, ContextWindowAndEffort) {
  EXPECT_EQ(default_context_window("claude", std::nullopt), 200000);
  EXPECT_EQ(default_context_window("claude", "sonnet"), 200000);
  EXPECT_EQ(default_context_window("claude", "opus[1M]"), 1000000);
  EXPECT_EQ(default_context_window("claude", "claude-sonnet-1m"), 1000000);
  EXPECT_EQ(default_context_window("codex", "opus[1m]"), 0);
  EXPECT_EQ(default_context_window("Claude", std::nullopt), 0);

  EXPECT_EQ(pick_default_effort({"low", "medium"}), "low");
  EXPECT_EQ(pick_default_effort({"low", "high", "max"}), "high");
  EXPECT_EQ(pick_default_effort({"HIGH", "minimal"}), "HIGH");
  EXPECT_FALSE(pick_default_effort({}));
}

class CustomProviderRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sqlite::Database::open_memory();
    ASSERT_TRUE(opened);
    db_.emplace(std::move(*opened));
    ASSERT_TRUE(db_->exec(R"(CREATE TABLE custom_providers (id TEXT PRIMARY KEY, label TEXT NOT NULL, kind TEXT NOT NULL,
        command TEXT, args_json TEXT NOT NULL DEFAULT '[]', env_json TEXT NOT NULL DEFAULT '{}', base_url TEXT,
        model TEXT, created_at INTEGER NOT NULL))"));
  }

  Result<providers::CustomProvider> read(const std::string& id) {
    auto st = db_->query("SELECT id, label, kind, command, args_json, env_json, base_url, model FROM custom_providers "
                         "WHERE id = ?1",
                         id);
    EXPECT_TRUE(st);
    auto row = st->step();
    EXPECT_TRUE(row && *row);
    // The columns as the provider resolution reads them.
    return providers::custom_provider_from_columns(st->text(0), st->text(1), st->text(2), st->opt_text(3), st->text(4),
                                                   st->text(5), st->opt_text(6), st->opt_text(7));
  }

  std::optional<sqlite::Database> db_;
};

TEST_F(CustomProviderRows, ReadsEveryColumn) {
  ASSERT_TRUE(db_->execute("INSERT INTO custom_providers VALUES ('local', 'Local', 'acp', 'my-agent', ?1, ?2, NULL, "
                           "'m1', 0)",
                           std::string(R"(["acp","--stdio"])"), std::string(R"({"B":"2","A":"1"})")));
  auto p = read("local");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, (providers::CustomProvider{"local", "Local", "acp", "my-agent", {"acp", "--stdio"},
                                           {{"A", "1"}, {"B", "2"}}, {}, "m1"}));
}

TEST_F(CustomProviderRows, UnreadableListsAreEmpty) {
  struct Row {
    const char* args;
    const char* env;
  };
  int n = 0;
  for (auto [args, env] : std::vector<Row>{{"not json", "{oops"}, {R"({"a":1})", R"(["x"])"}, {R"(["a",1])", R"({"A":1})"},
                                           {R"(["a","a"] x)", R"({"A":"1","A":"2"})"}}) {
    std::string id = "p" + std::to_string(n++);
    ASSERT_TRUE(db_->execute("INSERT INTO custom_providers VALUES (?1, 'L', 'endpoint', NULL, ?2, ?3, 'http://h', NULL, 0)",
                             id, std::string(args), std::string(env)));
    auto p = read(id);
    ASSERT_TRUE(p) << p.error();
    EXPECT_TRUE(p->args.empty()) << args;
    EXPECT_TRUE(p->env.empty()) << env;
    EXPECT_EQ(p->base_url, "http://h");
    EXPECT_FALSE(p->command);
  }
}

}  // namespace
}  // namespace pellakin::run
