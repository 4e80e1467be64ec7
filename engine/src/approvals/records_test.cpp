#include "engine/src/approvals/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/testing/test_engine.hpp"

namespace pellakin::approvals {
namespace {

using pellakin::testing::TestEngine;
using Kind = ApprovalOutcome::Kind;

struct Records : ::testing::Test {
  TestEngine engine;
  Records() { engine.add_agent(pellakin::testing::AgentSpec{.id = "a", .name = "A", .access = "ask"}); }
  core::Core& core() { return *engine.core(); }
  PendingApproval ask(ApprovalRequest r, ThreadSelector thread = ThreadSelector::no_thread()) {
    auto p = ask_approval(core(), "a", thread, false, std::move(r));
    EXPECT_TRUE(p) << p.error();
    return std::move(*p);
  }
};

TEST_F(Records, StoredTextsAreRedactedAndCut) {
  // A token, then after its redaction a two-byte character across byte 200.
  std::string title = "ghp_" + std::string(36, 'a') + " " + std::string(188, 't') + "\xc3\xa9" + std::string(100, 'x');
  auto p = ask({.title = title, .detail = std::string(5000, 'd'), .options = {}, .rule_kind = "", .kind = "command"},
               ThreadSelector::undecided());
  auto stored = engine.scalar("SELECT title FROM approvals WHERE id = ?1", p.id);
  EXPECT_TRUE(stored.starts_with("[REDACTED] ")) << stored;
  EXPECT_EQ(stored.size(), 199u);
  EXPECT_EQ(engine.scalar("SELECT detail FROM approvals WHERE id = ?1", p.id),
            std::string(4096, 'd') + "\n\u2026 [904 more bytes not shown]");
  EXPECT_EQ(engine.scalar("SELECT thread_id IS NULL FROM approvals WHERE id = ?1", p.id), "1");

  auto exact = ask({.title = "t", .detail = std::string(4096, 'e'), .options = {}, .rule_kind = "", .kind = "file"});
  EXPECT_EQ(engine.scalar("SELECT length(detail) FROM approvals WHERE id = ?1", exact.id), "4096");

  // The announcement: a command with a prefix carries it, a file never does.
  auto events = engine.events("agent://approval");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[0].contains("commandPrefix"));  // "ddd…" with a cut marker has none
  EXPECT_FALSE(events[1].contains("commandPrefix"));
  EXPECT_EQ(events[1]["status"], "pending");
  EXPECT_EQ(engine.events("agent://agent").size(), 2u);
}

TEST_F(Records, RowMapping) {
  engine.exec(
      "INSERT INTO approvals (id, agent_id, kind, title, detail, options_json, created_at) VALUES "
      "(1, 'a', 'command', 'Bash', 'git status', '{}', 5), (2, 'a', 'question', 'q', '', 'broken', 5), "
      "(3, 'a', 'command', 'Bash', 'rm -rf x; ls', '[\"y\"]', 5), (4, 'a', 'file', 'Edit', 'git status', '[]', 5)");
  auto read = [&](int64_t id) {
    return core().with_db([&](sqlite::Database& db) {
      auto st = db.query(std::string("SELECT ") + std::string(APPROVAL_COLUMNS) + " FROM approvals WHERE id = ?1",
                         id);
      return query_approval_row(*st);
    });
  };
  auto one = read(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->options, std::vector<std::string>{});
  EXPECT_EQ(one->command_prefix, "git status");
  EXPECT_EQ(read(2)->options, std::vector<std::string>{});
  EXPECT_EQ(read(3)->options, std::vector<std::string>{"y"});
  EXPECT_EQ(read(3)->command_prefix, std::nullopt);
  EXPECT_EQ(read(4)->command_prefix, std::nullopt);
  EXPECT_FALSE(read(9));
}

TEST_F(Records, AnExpiredRowThatCannotBeReadStillWakesItsWaiter) {
  auto p = ask({.title = "t", .detail = "d", .options = {}, .rule_kind = "", .kind = "tool"});
  auto other = ask({.title = "t", .detail = "d", .options = {}, .rule_kind = "", .kind = "tool"});
  engine.exec_args("UPDATE approvals SET detail = X'FF00' WHERE id = ?1", p.id);
  auto expired = expire_approvals(core(), ApprovalFilter::of_agent("a"));
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].id, other.id);
  EXPECT_EQ(p.answer.recv_blocking()->kind, Kind::closed);
  EXPECT_EQ(other.answer.recv_blocking()->kind, Kind::closed);
  EXPECT_EQ(engine.scalar("SELECT group_concat(status) FROM approvals"), "expired,expired");
}

TEST_F(Records, TheWaitEndsWithTheAnswerAnExpiryOrItsLimit) {
  auto wait = [&](PendingApproval p) {
    return rt::block_on(wait_approval_answer(engine.core(), p.id, std::move(p.answer)));
  };
  auto answered = ask({.title = "t", .detail = "d", .options = {}, .rule_kind = "", .kind = "tool"});
  core().approval_waiters.with([&](auto& m) { m[answered.id].send({Kind::answer, "ok"}); });
  EXPECT_EQ(wait(std::move(answered)), (ApprovalOutcome{Kind::answer, "ok"}));

  auto expired = ask({.title = "t", .detail = "d", .options = {}, .rule_kind = "", .kind = "tool"});
  expire_approvals(core(), ApprovalFilter::approval(expired.id));
  EXPECT_EQ(wait(std::move(expired)).kind, Kind::closed);

  core().approval_wait_limit.with([](auto& l) { l = std::chrono::seconds(0); });
  auto unanswered = ask({.title = "t", .detail = "d", .options = {}, .rule_kind = "", .kind = "tool"});
  int64_t id = unanswered.id;
  EXPECT_EQ(wait(std::move(unanswered)).kind, Kind::timed_out);
  EXPECT_EQ(engine.scalar("SELECT status || '|' || (resolved_at IS NOT NULL) FROM approvals WHERE id = ?1", id),
            "expired|1");

  // A limit too large for the clock means no deadline: the answer still arrives.
  core().approval_wait_limit.with([](auto& l) { l = std::chrono::seconds::max(); });
  auto patient = ask({.title = "t", .detail = "d", .options = {}, .rule_kind = "", .kind = "tool"});
  core().approval_waiters.with([&](auto& m) { m[patient.id].send({Kind::allow, {}}); });
  EXPECT_EQ(wait(std::move(patient)).kind, Kind::allow);
}

TEST(ApprovalReplies, OutcomeShapes) {
  struct Case {
    ApprovalOutcome outcome;
    std::string prompt;
    std::string question;
  };
  const Case cases[] = {
      {{Kind::allow, {}}, R"({"behavior":"allow"})", "The user declined to answer"},
      {{Kind::deny, {}}, R"({"behavior":"deny","message":"The user denied this tool call"})",
       "The user declined to answer"},
      {{Kind::answer, "blue"}, R"({"behavior":"deny","message":"The user denied this tool call"})", "blue"},
      {{Kind::closed, {}}, R"({"behavior":"deny","message":"Nobody answered this permission request"})",
       "No answer from the user"},
      {{Kind::timed_out, {}}, R"({"behavior":"deny","message":"Nobody answered this permission request"})",
       "No answer from the user"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write(permission_prompt_reply(c.outcome)), c.prompt);
    EXPECT_EQ(question_reply_text(c.outcome), c.question);
  }
}

}  // namespace
}  // namespace pellakin::approvals
