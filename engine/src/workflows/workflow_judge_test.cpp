// Model conditions answered by the scripted fake claude in its one-shot mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "base/json/json.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/workflows/workflow_engine.hpp"
#include "engine/src/workflows/workflow_steps.hpp"
#include "engine/src/workflows/workflow_waits.hpp"
#include "engine/testing/fake_log.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::workflows {
namespace {

using pellakin::testing::TestEngine;

const Json kReplyNo = Json::parse(
    R"({"type":"result","subtype":"success","is_error":false,"result":"","structured_output":{"answer":"no"},)"
    R"("usage":{"input_tokens":12,"output_tokens":3},"total_cost_usd":0.002,"modelUsage":{"claude-x":{}}})");

struct Judges : ::testing::Test {
  TestEngine te;
  std::filesystem::path scenario = te.dir() / "scenario.json";
  std::filesystem::path log = te.dir() / "fake.log";
  Judges() {
    te.add_agent("a1");
    te.core()->claude_program = std::string(PELLAKIN_FAKES_DIR) + "/fake_claude";
    ::setenv("PK_FAKE_SCENARIO", scenario.c_str(), 1);
    ::setenv("PK_FAKE_LOG", log.c_str(), 1);
  }
  ~Judges() override {
    ::unsetenv("PK_FAKE_SCENARIO");
    ::unsetenv("PK_FAKE_LOG");
    set_judge_time_limit(std::chrono::milliseconds(180'000));
  }
  void steps(const Json& list) { std::ofstream(scenario) << json::write(Json{{"steps", list}}); }
  int64_t start() {
    Json nodes = Json::array(
        {Json{{"id", "t"}, {"kind", "trigger"}, {"config", {{"mode", "manual"}}}},
         Json{{"id", "c"}, {"kind", "condition"},
              {"config", {{"mode", "model"}, {"value", "Is it urgent?"}, {"source", "prev"}, {"agentId", "a1"}}}},
         Json{{"id", "n"}, {"kind", "message"}, {"config", {{"target", "notify"}, {"text", "calm"}}}}});
    Json edges = Json::array({Json{{"id", "1"}, {"from", "t"}, {"to", "c"}, {"label", ""}},
                              Json{{"id", "2"}, {"from", "c"}, {"to", "n"}, {"label", "no"}}});
    auto saved = te.call("save_workflow",
                         json::write(Json{{"name", "w"}, {"enabled", true}, {"nodes", nodes}, {"edges", edges}}));
    EXPECT_TRUE(saved) << saved.error();
    auto id = json::parse(*saved).value()["id"].get<int64_t>();
    auto run = start_workflow_run(*te.core(), id, "the server is on fire");
    EXPECT_TRUE(run) << run.error();
    return run ? run->id : 0;
  }
  // Ticks until the condition step is no longer running (a generous guard, no time asserted).
  std::string settle(int64_t run) {
    for (int i = 0; i < 1200; ++i) {
      advance_due_workflows(*te.core(), 0, SchedulePass::ordinary);
      std::string s = te.scalar("SELECT status FROM workflow_steps WHERE run_id = ?1 AND node_id = 'c'", run);
      if (s != "running") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "running";
  }
};

TEST_F(Judges, ANoAnswerFollowsTheNoEdgeAndBooksItsUsage) {
  steps(Json::array({Json{{"line", kReplyNo}}}));
  int64_t run = start();
  EXPECT_EQ(te.scalar("SELECT status FROM workflow_runs WHERE id = ?1", run), "running");
  EXPECT_EQ(settle(run), "done");
  EXPECT_EQ(te.scalar("SELECT status FROM workflow_runs WHERE id = ?1", run), "completed");
  EXPECT_EQ(te.scalar("SELECT group_concat(node_id || '=' || output, ',') FROM workflow_steps WHERE run_id = ?1", run),
            "t=the server is on fire,c=no,n=calm");
  EXPECT_EQ(te.scalar("SELECT agent_id || '|' || model || '|' || input_tokens || '|' || source FROM usage_extra"),
            "a1|claude-x|12|workflow_condition");
  std::ifstream in(log);
  Json args, stdin_record;
  for (std::string line; std::getline(in, line);) {
    auto rec = json::parse(line).value();
    if (rec.contains("args")) args = rec["args"];
    if (rec.contains("stdin")) stdin_record = rec["stdin"];
  }
  const Json head = Json::array(
      {"-p", "--output-format", "json", "--no-session-persistence", "--tools", "", "--json-schema",
       R"({"type":"object","properties":{"answer":{"type":"string","enum":["yes","no"]}},"required":["answer"],)"
       R"("additionalProperties":false})"});
  ASSERT_GE(args.size(), head.size()) << json::write(args);
  EXPECT_EQ(Json(std::vector<Json>(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(head.size()))), head);
  EXPECT_NE(stdin_record.get<std::string>().find("<text>\nthe server is on fire\n</text>"), std::string::npos);
}

TEST_F(Judges, RepliesThatAreNoAnswerFailTheStep) {
  struct Case {
    Json steps;
    std::string error;
  } cases[] = {
      {Json::array({Json{{"line", {{"is_error", true}, {"result", "overloaded"}}}}}), "overloaded"},
      {Json::array({Json{{"line", {{"is_error", false}, {"structured_output", Json::object()}}}}}),
       "The model did not answer yes or no"},
      {Json::array({Json{{"raw", "not json at all"}}}), "The model gave no answer"},
      {Json::array({Json{{"line", {{"is_error", true}, {"result", "  "}}}}}), "The model call failed"},
      {Json::array({Json{{"line", {{"structured_output", {{"answer", "maybe"}}}}}}}),
       "The model did not answer yes or no"},
      {Json::array({Json{{"hang", true}}}), "The model condition timed out"},
  };
  for (const auto& c : cases) {
    // Only the slow judge meets a short limit.
    if (c.error.ends_with("timed out")) set_judge_time_limit(std::chrono::milliseconds(1'000));
    steps(c.steps);
    std::filesystem::remove(scenario.string() + ".used");
    int64_t run = start();
    EXPECT_EQ(settle(run), "failed") << c.error;
    EXPECT_EQ(te.scalar("SELECT error FROM workflow_runs WHERE id = ?1", run), c.error);
  }
  // The hanging program went with its group at the deadline.
  auto hung = pellakin::testing::fake_log_values(log, "hanging");
  ASSERT_FALSE(hung.empty());
  EXPECT_NE(::kill(static_cast<pid_t>(hung.back().get<int64_t>()), 0), 0);
  te.core()->claude_program = (te.dir() / "no-such-claude").string();
  int64_t run = start();
  EXPECT_EQ(settle(run), "failed");
  EXPECT_EQ(te.scalar("SELECT error FROM workflow_runs WHERE id = ?1", run), "The claude CLI could not start");
}

TEST(JudgeReplies, TheAnswerIsReadFromTheSchemaThenTheResult) {
  struct Case {
    std::string reply;
    std::string expect;  // "yes", "no" or the error
  } cases[] = {
      {R"({"result":"Yes.","structured_output":{"answer":"no"}})", "no"},
      {R"({"result":"  YES!! "})", "yes"},
      {R"({"result":"{\"answer\":\"no\"}"})", "no"},
      {R"({"result":"yes, and some more words"})", "The model did not answer yes or no"},
      {R"({"is_error":true,"result":""})", "The model call failed"},
      {R"({"is_error":true,"result":"bad key sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789"})",
       "bad key [REDACTED]"},
      {"", "The model gave no answer"},
      {R"(["yes"])", "The model did not answer yes or no"},
  };
  for (const auto& c : cases) {
    auto got = turn::read_one_shot_reply(c.reply);
    EXPECT_EQ(got ? std::string(got->yes ? "yes" : "no") : got.error(), c.expect) << c.reply;
  }
  // A long failure text is cut to 500 bytes at a character boundary.
  std::string reply = json::write(Json{{"is_error", true}, {"result", std::string(499, 'a') + "\xc3\xa9" + "tail"}});
  auto cut = turn::read_one_shot_reply(reply);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), std::string(499, 'a'));
}

}  // namespace
}  // namespace pellakin::workflows
