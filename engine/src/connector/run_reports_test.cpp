#include "engine/src/connector/run_reports.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "engine/src/connector/run_options.hpp"

namespace pellakin::connector {
namespace {

Json parsed(std::string_view text) { return *json::parse(text); }

TEST(HandedRunOptions, TaskIdsTitlesAndComputerBudgets) {
  const std::pair<std::string_view, bool> ids[] = {
      {R"("6f1c2b9e-3a4d-4e5f-9a8b-7c6d5e4f3a2b")", true},   {R"("6F1C2B9E-3A4D-4E5F-9A8B-7C6D5E4F3A2B")", true},
      {R"("{6f1c2b9e-3a4d-4e5f-9a8b-7c6d5e4f3a2b}")", false}, {R"("6f1c2b9e_3a4d-4e5f-9a8b-7c6d5e4f3a2b")", false},
      {R"("6f1c2b9e-3a4d-4e5f-9a8b-7c6d5e4f3a2")", false},    {R"("6f1c2b9e-3a4d-4e5f-9a8b 7c6d5e4f3a2b")", false},
      {"36", false},
  };
  for (auto [value, ok] : ids) EXPECT_EQ(uuid_text(parsed(value)).has_value(), ok) << value;

  EXPECT_EQ(clean_task_title(parsed(R"("  Fix\tthe\nbug  ")")), "Fix the bug");
  EXPECT_EQ(clean_task_title(parsed(R"("  \t\n\u009b ")")), std::nullopt);
  EXPECT_EQ(clean_task_title(parsed("7")), std::nullopt);
  EXPECT_EQ(clean_task_title(Json(std::string(250, 'x')))->size(), 200u);

  const std::tuple<std::string_view, uint32_t, uint64_t> budgets[] = {
      {R"({"max_actions":0})", 1, 1'800},  {R"({"max_actions":1000,"max_seconds":30})", 500, 60},
      {R"({"max_actions":-5})", 150, 1'800}, {R"({"max_seconds":90.9})", 150, 90},
      {R"({"max_seconds":"120"})", 150, 1'800},
  };
  for (auto [value, actions, seconds] : budgets)
    EXPECT_EQ(computer_use_limits(parsed(value)), (ComputerUseLimits{actions, seconds})) << value;
  EXPECT_FALSE(computer_use_limits(parsed("null")));
  EXPECT_FALSE(computer_use_limits(parsed(R"("x")")));

  EXPECT_FALSE(computer_use_model(parsed(R"({"model":"Same"})")));
  EXPECT_EQ(computer_use_model(parsed(R"({"model":"sonnet-4.5","effort":"  XHigh "})")),
            (ComputerUseModel{"sonnet-4.5", "xhigh"}));
  EXPECT_EQ(computer_use_model(parsed(R"({"model":"haiku","effort":"ultra"})"))->effort, "high");
  EXPECT_FALSE(computer_use_model(parsed(R"({"model":"a b"})")));
  EXPECT_FALSE(computer_use_model(parsed(R"({"model":"a/b"})")));
}

TEST(RunReportJson, KeysAsTheServiceReadsThem) {
  auto bare = new_run_report("r1", "running");
  auto full = new_run_report("r2", "done");
  full.answer = "ok";
  full.cost_usd = 0.0;
  full.duration_ms = 12;
  full.log_tail = "tail";
  full.limit = RunLimit{"weekly", 1'700'000'000'123};
  full.usage = pipeline::RunCost{1, 2, 3, 4, 5, std::nullopt, true};
  full.continued_from_summary = true;
  full.result = Json(nullptr);
  auto odd = new_run_report("r3", "waiting_limit");
  odd.cost_usd = std::nan("");
  odd.limit = RunLimit{};
  auto out = run_report_json({{"r1", bare}, {"r2", full}, {"r3", odd}});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(json::write_sorted(out[0]),
            R"({"answer":null,"cost_usd":null,"duration_ms":null,"error":null,"id":"r1","status":"running"})");
  EXPECT_EQ(json::write_sorted(out[1]),
            R"({"answer":"ok","continued_from_summary":true,"cost_usd":0.0,"duration_ms":12,"error":null,"id":"r2",)"
            R"("limit":{"kind":"weekly","resets_at":"2023-11-14T22:13:20Z"},"log_tail":"tail","result":null,"status":"done",)"
            R"("usage":{"cache_read_tokens":2,"cache_write_1h_tokens":4,"cache_write_5m_tokens":3,"cold_start":true,)"
            R"("context_tokens":null,"input_tokens":1,"output_tokens":5}})");
  EXPECT_EQ(out[2]["cost_usd"], nullptr);
  EXPECT_EQ(out[2]["limit"], Json::object());
  EXPECT_TRUE(run_report_json({}).empty());

  EXPECT_EQ(failed_run_report("r", std::string(600, 'e')).error, std::string(500, 'e') + "\u2026");
  EXPECT_EQ(failed_run_report("r", std::string(500, 'e')).error, std::string(500, 'e'));
}

TEST(RunReportJson, LearningsNeedEveryKey) {
  auto kept = run_learning_json(parsed(R"({"run_id":"r","text":"t","at_ms":0,"usage":null,"warm":true,"x":1})"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(json::write_sorted(*kept), R"({"at":"1970-01-01T00:00:00Z","run_id":"r","text":"t","usage":null,"warm":true})");
  for (auto bad : {R"({"run_id":"r","text":"t","at_ms":1.5e12,"usage":null,"warm":true})",
                   R"({"run_id":"r","text":"t","at_ms":1,"usage":null})", R"({"run_id":"r","text":"t","at_ms":1,"warm":false})",
                   R"({"run_id":1,"text":"t","at_ms":1,"usage":null,"warm":false})", "[]"})
    EXPECT_FALSE(run_learning_json(parsed(bad))) << bad;
  EXPECT_EQ(json_string_list(parsed(R"(["a",1,"b"])")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(json_string_list(parsed(R"({"a":"b"})")).empty());
  EXPECT_TRUE(json_string_list(std::nullopt).empty());
}

}  // namespace
}  // namespace pellakin::connector
