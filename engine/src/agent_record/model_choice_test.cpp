#include "engine/src/agent_record/model_choice.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::agent {
namespace {

TEST(BackupModels, StoredTextInDeclaredOrder) {
  EXPECT_EQ(backup_models_text(std::nullopt), "null");
  EXPECT_EQ(backup_models_text(BackupModels{true, {{"claude", "opus"}, {"codex", "gpt \"6\""}}}),
            R"({"automatic":true,"order":[{"provider":"claude","model":"opus"},{"provider":"codex","model":"gpt \"6\""}]})");
  EXPECT_EQ(backup_models_text(BackupModels{}), R"({"automatic":false,"order":[]})");
}

TEST(BackupModels, ChoicesCompareExactly) {
  std::vector<ModelChoice> list = {{"claude", "opus"}, {"codex", "gpt-6-luna"}};
  EXPECT_TRUE(models_contains_choice({"claude", "opus"}, list));
  EXPECT_FALSE(models_contains_choice({"claude", "Opus"}, list));
  EXPECT_FALSE(models_contains_choice({"codex", "opus"}, list));
  EXPECT_FALSE(models_contains_choice({"claude", "opus"}, {}));
}

TEST(BackupModels, StoredTextsThatReadAndThoseThatDoNot) {
  BackupModels two{true, {{"claude", "opus"}, {"codex", "luna"}}};
  struct Case {
    const char* text;
    std::optional<BackupModels> want;
  } cases[] = {
      {R"({"automatic":true,"order":[]})", BackupModels{true, {}}},
      {R"({"order":[{"model":"opus","provider":"claude"},{"provider":"codex","model":"luna"}],"automatic":true})", two},
      {R"({"automatic":true,"order":[],"extra":{"x":[1]}})", BackupModels{true, {}}},
      // The array form, with entries as objects or as pairs.
      {R"([true,[{"provider":"claude","model":"opus"},["codex","luna"]]])", two},
      {"null", std::nullopt},
      {"[]", std::nullopt},             // the column's schema default
      {R"(["opus","sonnet"])", std::nullopt},  // an old list of model names
      {"", std::nullopt},
      {R"([true])", std::nullopt},
      {R"([true,[],1])", std::nullopt},
      {R"({"order":[]})", std::nullopt},
      {R"({"automatic":true,"order":[{"provider":"claude"}]})", std::nullopt},
      {R"({"automatic":true,"automatic":false,"order":[]})", std::nullopt},
      {R"({"automatic":1,"order":[]})", std::nullopt},
      {R"({"automatic":true,"order":[]} x)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(backup_models_from_text(c.text), c.want) << c.text;
}

TEST(ModelChoiceRecords, ReaderMessagesNameTheField) {
  auto value = [](const char* text) { return *json::parse(text); };
  EXPECT_EQ(read_backup_models(value(R"({"order":[]})")).error(), "missing field `automatic`");
  EXPECT_EQ(read_usage_limit_return(value(R"({"model":"x"})")).error(), "missing field `provider`");
  // A record written before the cause was kept reads with none.
  EXPECT_EQ(read_usage_limit_return(value(R"({"provider":"claude"})")).value().cause, std::nullopt);
  EXPECT_EQ(read_backup_models(value(R"([true])")).error(),
            "invalid length 1, expected struct BackupModels with 2 elements");
  EXPECT_EQ(read_active_run(value(R"({"provider":5})")).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(parse_usage_limit_return(R"({"provider":"a","provider":"b","cause":"limit"})").error(),
            "duplicate field `provider`");
}

TEST(UsageLimitReturn, ReadsBothFormsAndWritesEveryKey) {
  UsageLimitReturn want{"claude", std::nullopt, "high", "limit"};
  EXPECT_EQ(usage_limit_return_from_text(R"({"cause":"limit","provider":"claude","model":null,"effort":"high"})"), want);
  EXPECT_EQ(usage_limit_return_from_text(R"({"provider":"claude","effort":"high","cause":"limit"})"), want);
  EXPECT_EQ(usage_limit_return_from_text(R"(["claude",null,"high","limit"])"), want);
  // A record kept from before the cause was stored reads with none; one without its provider does not read.
  EXPECT_EQ(usage_limit_return_from_text(R"({"provider":"claude","model":"opus"})"),
            (UsageLimitReturn{"claude", "opus", std::nullopt, std::nullopt}));
  EXPECT_EQ(usage_limit_return_from_text(R"({"model":"opus","cause":"limit"})"), std::nullopt);
  EXPECT_EQ(write_usage_limit_return(want), R"({"provider":"claude","model":null,"effort":"high","cause":"limit"})");

  ActiveRun run{"codex", "luna", std::nullopt};
  EXPECT_EQ(active_run_from_text(R"({"provider":"codex","model":"luna"})"), run);
  EXPECT_EQ(write_active_run(run), R"({"provider":"codex","model":"luna","effort":null})");
  EXPECT_EQ(active_run_from_text(R"({"model":"luna"})"), std::nullopt);
}

TEST(EngineChoice, SlotsReadAsAbsentUnlessGiven) {
  EXPECT_EQ(engine_choice_from_text("{}"), EngineChoice{});
  EXPECT_EQ(engine_choice_from_text(R"({"claude":null})"), EngineChoice{});
  EXPECT_EQ(engine_choice_from_text(R"({"claude":{}})"), (EngineChoice{EngineSlot{}, std::nullopt}));
  EXPECT_EQ(engine_choice_from_text(R"({"codex":{"model":"luna","effort":"low"},"other":1})"),
            (EngineChoice{std::nullopt, EngineSlot{"luna", "low"}}));
  EXPECT_EQ(engine_choice_from_text(R"([null,["m",null]])"), (EngineChoice{std::nullopt, EngineSlot{"m", std::nullopt}}));
  // Text that does not read gives both slots empty.
  EXPECT_EQ(engine_choice_from_text(R"({"claude":{"model":3}})"), EngineChoice{});
  EXPECT_EQ(engine_choice_from_text("nope"), EngineChoice{});
  EXPECT_EQ(write_engine_choice(EngineChoice{EngineSlot{"opus", std::nullopt}, std::nullopt}),
            R"({"claude":{"model":"opus","effort":null},"codex":null})");
}

}  // namespace
}  // namespace pellakin::agent
