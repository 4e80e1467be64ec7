// The running summary of a service agent's main chat, written by the scripted fake claude.
#include "engine/src/turn/summary_trigger.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "base/core/clock.hpp"
#include "base/json/json.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/connector/connector_state.hpp"
#include "engine/src/core/runner_mode.hpp"
#include "engine/src/core/trace_log.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/testing/fake_log.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::turn {
namespace {

using pellakin::testing::TestEngine;

struct SummaryChat : ::testing::Test {
  TestEngine te;
  std::filesystem::path scenario = te.dir() / "scenario.json";
  std::filesystem::path log = te.dir() / "fake.log";
  SummaryChat() {
    te.add_agent("a1");
    te.exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at) VALUES ('r1', 'a1', 1, 1)");
    te.core()->claude_program = std::string(PELLAKIN_FAKES_DIR) + "/fake_claude";
    te.core()->trace_enabled = true;
    core::register_runner_data_dir(te.core()->data_dir);
    te.core()->with_db(
        [](sqlite::Database& db) { (void)db::put_setting(db, "connector.context", R"({"summaryRestart":"all"})"); });
    ::setenv("PK_FAKE_SCENARIO", scenario.c_str(), 1);
    ::setenv("PK_FAKE_LOG", log.c_str(), 1);
  }
  ~SummaryChat() override {
    ::unsetenv("PK_FAKE_SCENARIO");
    ::unsetenv("PK_FAKE_LOG");
  }
  void answer(const Json& judge) {
    std::ofstream(scenario) << json::write(Json{{"steps", Json::array({Json{{"judge", judge}}})}});
    std::filesystem::remove(scenario.string() + ".used");
  }
  // Waits for the agent's job to end (a generous guard, no time asserted).
  bool job_ended() {
    for (int i = 0; i < 2400; ++i) {
      if (!summary_in_progress(*te.core(), "a1")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  std::vector<std::string> traces(std::string_view prefix) {
    std::vector<std::string> out;
    if (auto lines = core::read_trace_lines(*te.core(), 100)) {
      for (const auto& l : *lines)
        if (l.kind.starts_with(prefix)) out.push_back(l.kind + " " + l.detail);
    }
    return out;
  }
  std::vector<Json> fake_records(const std::string& key) { return pellakin::testing::fake_log_values(log, key); }
};

TEST_F(SummaryChat, TwoTriggersStartOneJobWhoseAnswerBecomesTheSummaryAndACostRow) {
  chat::post_agent_message(*te.core(), "a1", std::nullopt, "user", "remember <this> & that " + std::string(32000, 'u'));
  chat::post_agent_message(*te.core(), "a1", std::nullopt, "assistant", "noted");
  const int64_t last = std::stoll(te.scalar("SELECT MAX(id) FROM messages"));
  answer(Json{{"result", "```markdown\n## Open tasks\n" + std::string(15000, 's') + "\n```"},
              {"usage", {{"input_tokens", 500}, {"output_tokens", 60}, {"cache_read_input_tokens", 7},
                         {"cache_creation_input_tokens", 30},
                         {"cache_creation", {{"ephemeral_1h_input_tokens", 10}}}}}});
  const int64_t now = now_unix_ms();
  EXPECT_TRUE(start_summary_if_due(te.core(), "a1", now));
  EXPECT_FALSE(start_summary_if_due(te.core(), "a1", now));  // one job per agent
  ASSERT_TRUE(job_ended());

  auto args = fake_records("args");
  ASSERT_EQ(args.size(), 1u);
  ASSERT_EQ(args[0].size(), 15u) << json::write(args[0]);
  Json head(std::vector<Json>(args[0].begin(), args[0].begin() + 14));
  EXPECT_EQ(head, Json::parse(R"(["-p","--output-format","json","--no-session-persistence","--setting-sources","",)"
                              R"("--strict-mcp-config","--tools","","--model","haiku","--effort","low","--system-prompt"])"));
  EXPECT_EQ(args[0][14], summary_system_prompt());
  auto input = fake_records("judge_stdin");
  ASSERT_EQ(input.size(), 1u);
  const std::string prompt = input[0].get<std::string>();
  EXPECT_TRUE(prompt.starts_with("<turns>\n<turn role=\"user\">\nremember &lt;this> & that uuu")) << prompt.substr(0, 80);
  EXPECT_TRUE(prompt.ends_with("</turn>\n<turn role=\"assistant\">\nnoted\n</turn>\n</turns>\n\nWrite the new summary now."));

  EXPECT_EQ(te.scalar("SELECT length(summary) || '|' || substr(summary, 1, 13) || '|' || upto_message_id FROM "
                      "conversation_summaries WHERE agent_id = 'a1'"),
            "12000|## Open tasks|" + std::to_string(last));
  EXPECT_EQ(te.scalar("SELECT task_id || '|' || kind || '|' || status || '|' || input_tokens || '|' || "
                      "cache_read_tokens || '|' || cache_write_5m_tokens || '|' || cache_write_1h_tokens || '|' || "
                      "output_tokens FROM run_costs"),
            "-1|summary|done|500|7|20|10|60");
  EXPECT_EQ(traces("summary."), std::vector<std::string>{"summary.update 12000 chars"});
  // Nothing new since: no further job.
  EXPECT_FALSE(start_summary_if_due(te.core(), "a1", now));
}

TEST_F(SummaryChat, AFailedCallIsTracedAndHoldsTheNextJobBack) {
  chat::post_agent_message(*te.core(), "a1", std::nullopt, "user", std::string(33000, 'q'));
  answer(Json{{"is_error", true}, {"result", "\n  Overloaded right now\nretry later"}});
  const int64_t now = now_unix_ms();
  ASSERT_TRUE(start_summary_if_due(te.core(), "a1", now));
  ASSERT_TRUE(job_ended());
  EXPECT_EQ(traces("summary."), std::vector<std::string>{"summary.error Overloaded right now"});
  EXPECT_EQ(te.scalar("SELECT COUNT(*) FROM conversation_summaries"), "0");
  EXPECT_EQ(te.scalar("SELECT COUNT(*) FROM run_costs"), "0");
  ASSERT_TRUE(summary_failed_at(*te.core(), "a1"));
  EXPECT_FALSE(start_summary_if_due(te.core(), "a1", now + 899999));
  answer(Json{{"result", "## Open tasks\nnone"}});
  EXPECT_TRUE(start_summary_if_due(te.core(), "a1", now + 900000 + (now_unix_ms() - now)));
  ASSERT_TRUE(job_ended());
  EXPECT_FALSE(summary_failed_at(*te.core(), "a1"));  // a success clears the failure
}

TEST_F(SummaryChat, TheServicesDailyCapHoldsSummariesBack) {
  chat::post_agent_message(*te.core(), "a1", std::nullopt, "user", std::string(33000, 'q'));
  answer(Json{{"result", "## Open tasks\nnone"}});
  connector::set_daily_cap_reached(*te.core(), true);
  EXPECT_FALSE(start_summary_if_due(te.core(), "a1", now_unix_ms()));
  connector::set_daily_cap_reached(*te.core(), false);
  EXPECT_TRUE(start_summary_if_due(te.core(), "a1", now_unix_ms()));
  ASSERT_TRUE(job_ended());
}

TEST_F(SummaryChat, OnlyAShownClaudeAgentGetsASummary) {
  chat::post_agent_message(*te.core(), "a1", std::nullopt, "user", std::string(33000, 'q'));
  answer(Json{{"result", "## Open tasks\nnone"}});
  te.exec("UPDATE agents SET hidden = 1 WHERE id = 'a1'");
  EXPECT_FALSE(start_summary_if_due(te.core(), "a1", now_unix_ms()));
  te.exec("UPDATE agents SET hidden = 0, provider = 'codex' WHERE id = 'a1'");
  EXPECT_FALSE(start_summary_if_due(te.core(), "a1", now_unix_ms()));
  EXPECT_FALSE(start_summary_if_due(te.core(), "gone", now_unix_ms()));
  te.exec("UPDATE agents SET provider = 'claude' WHERE id = 'a1'");
  EXPECT_TRUE(start_summary_if_due(te.core(), "a1", now_unix_ms()));
  ASSERT_TRUE(job_ended());
}

TEST(SummaryText, AnswersAreCleanedOfFencesAndTurnsEscaped) {
  struct Case {
    std::string answer, expect;
  } cases[] = {
      {"```markdown\n## Narrative\nok\n```", "## Narrative\nok"},
      {"  plain  ", "plain"},
      {"```", "the summary model wrote nothing"},
      {"```\nunclosed", "unclosed"},
      {"   ", "the summary model wrote nothing"},
  };
  for (const auto& c : cases) {
    auto got = clean_summary_answer(c.answer);
    EXPECT_EQ(got ? *got : got.error(), c.expect) << c.answer;
  }
  std::vector<SummaryTurn> turns = {{SummaryTurn::Kind::outside, " ls <dir>\n"}};
  EXPECT_EQ(summary_user_prompt(std::string("  "), turns),
            "<turns>\n<outside source=\"tool\">\nls &lt;dir>\n</outside>\n</turns>\n\nWrite the new summary now.");
  EXPECT_EQ(summary_user_prompt(std::string("old <s>"), {}),
            "<previous_summary>\nold &lt;s>\n</previous_summary>\n\n<turns>\n</turns>\n\nWrite the new summary now.");
}

}  // namespace
}  // namespace pellakin::turn
