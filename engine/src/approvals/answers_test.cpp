#include "engine/src/approvals/answers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/src/approvals/permission.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::approvals {
namespace {

using pellakin::testing::TestEngine;
using Kind = ApprovalOutcome::Kind;

struct Answers : ::testing::Test {
  TestEngine engine;
  Answers() {
    engine.add_agent(pellakin::testing::AgentSpec{.id = "a", .name = "A", .access = "ask"});
    engine.exec(
        "INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at) VALUES "
        "(1, 'a', 't', 'user', 1, 1), (2, 'a', 'u', 'user', 1, 1)");
  }
  core::Core& core() { return *engine.core(); }
  PendingApproval ask(std::string kind, std::string detail = "d", std::vector<std::string> options = {},
                      ThreadSelector thread = ThreadSelector::no_thread(), std::string title = "Bash") {
    auto p = ask_approval(core(), "a", thread, kind == "question",
                          {.title = std::move(title), .detail = std::move(detail), .options = std::move(options),
                           .rule_kind = "", .kind = std::move(kind)});
    EXPECT_TRUE(p) << p.error();
    return std::move(*p);
  }
  std::string refusal(int64_t id, std::string decision, std::optional<std::string> answer = std::nullopt,
                      bool remember = false) {
    auto r = answer_approval_row(core(), id, decision, std::move(answer), remember);
    return r ? "accepted" : r.error();
  }
};

TEST_F(Answers, DecisionsThatDoNotFitTheApprovalAreRefusedAndChangeNothing) {
  auto question = ask("question");
  auto command = ask("command", "ls");
  auto computer = ask("computer");
  std::string long_answer(32769, 'x');
  EXPECT_EQ(refusal(999, "deny"), "Approval not found");
  EXPECT_EQ(refusal(command.id, "Allow"), "Unknown decision: Allow");
  EXPECT_EQ(refusal(question.id, "allow"), "A question takes an answer");
  EXPECT_EQ(refusal(question.id, "allow_session"), "A question takes an answer");
  EXPECT_EQ(refusal(question.id, "answer", "   "), "Answer is required");
  EXPECT_EQ(refusal(question.id, "answer", long_answer), "Answer is too long");
  EXPECT_EQ(refusal(command.id, "answer", "yes"), "Only a question takes an answer");
  EXPECT_EQ(refusal(computer.id, "deny", std::nullopt, true), "Computer actions cannot be remembered");
  EXPECT_EQ(refusal(computer.id, "allow_session"), "Computer actions cannot be remembered");
  EXPECT_EQ(engine.scalar("SELECT group_concat(status) FROM approvals"), "pending,pending,pending");

  EXPECT_EQ(refusal(question.id, "answer", "  " + std::string(32768, 'y') + " "), "accepted");
  EXPECT_EQ(question.answer.recv_blocking()->answer.size(), 32768u);
  EXPECT_EQ(refusal(question.id, "deny"), "Approval is not pending");
}

TEST_F(Answers, ADangerousComputerStepNeedsTheTypedWord) {
  for (std::string typed : {"confirm", " Confirm. ", "CONFIRM!", "\u00a0\"confirm\"\u3000"}) {
    auto p = ask("computer_danger", "d", {"confirm", "cancel"});
    EXPECT_EQ(refusal(p.id, "allow", typed), "accepted") << typed;
  }
  for (std::optional<std::string> typed : {std::optional<std::string>("confirmed"), std::optional<std::string>(""),
                                           std::optional<std::string>()}) {
    auto p = ask("computer_danger", "d", {"confirm"});
    EXPECT_EQ(refusal(p.id, "allow", typed), "Say or type \"confirm\" to allow this action");
  }
  auto plain = ask("computer_danger", "d", {"cancel"});
  EXPECT_EQ(refusal(plain.id, "allow"), "accepted");
}

TEST_F(Answers, AnAnswerIsStoredRedactedAndDeliveredAsTyped) {
  auto q = ask("question");
  std::string token = "ghp_" + std::string(36, 'k');
  auto answered = answer_approval_row(core(), q.id, "answer", " use " + token + "\n", false);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->answer, "use [REDACTED]");
  EXPECT_EQ(answered->status, "answered");
  EXPECT_TRUE(answered->resolved_at.has_value());
  EXPECT_EQ(engine.scalar("SELECT answer FROM approvals WHERE id = ?1", q.id), "use [REDACTED]");
  EXPECT_EQ(q.answer.recv_blocking(), (ApprovalOutcome{Kind::answer, "use " + token}));
  // A deny on a question is accepted.
  auto other = ask("question");
  EXPECT_EQ(refusal(other.id, "deny"), "accepted");
  EXPECT_EQ(other.answer.recv_blocking()->kind, Kind::deny);
}

TEST_F(Answers, RememberingWritesOneRuleAndASessionGrantCoversOneChat) {
  auto first = ask("command", "git status");
  ASSERT_EQ(refusal(first.id, "allow", std::nullopt, true), "accepted");
  auto again = ask("command", "git status");
  ASSERT_EQ(refusal(again.id, "allow", std::nullopt, true), "accepted");
  auto rules = list_approval_rules(core(), "a");
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ(json::write(approval_rule_json((*rules)[0])),
            R"({"id":)" + std::to_string((*rules)[0].id) + R"(,"agentId":"a","tool":"$ git status","createdAt":)" +
                std::to_string((*rules)[0].created_at) + "}");
  // A command without a prefix and a question remember nothing.
  auto piped = ask("command", "ls | wc -l");
  ASSERT_EQ(refusal(piped.id, "allow", std::nullopt, true), "accepted");
  EXPECT_EQ(list_approval_rules(core(), "a")->size(), 1u);
  EXPECT_TRUE(delete_approval_rule(core(), (*rules)[0].id));
  EXPECT_TRUE(delete_approval_rule(core(), 4242));
  EXPECT_TRUE(list_approval_rules(core(), "a")->empty());

  // "Allow for this chat": asked again in the other chat, not in this one.
  auto in_chat = ask("command", "make test", {}, ThreadSelector::of(1));
  ASSERT_EQ(refusal(in_chat.id, "allow_session"), "accepted");
  auto request = [](std::string cmd) {
    return ApprovalRequest{.title = "Bash", .detail = std::move(cmd), .options = {}, .rule_kind = "", .kind = "command"};
  };
  auto same = handle_permission_request(core(), "a", ThreadSelector::of(1), request("make test"));
  EXPECT_EQ(json::write(std::get<Json>(same)), R"({"result":{"behavior":"allow"}})");
  auto other = handle_permission_request(core(), "a", ThreadSelector::of(2), request("make test"));
  EXPECT_TRUE(std::holds_alternative<PendingApproval>(other));
  // The exact command of a line without a prefix is granted as it is, and only that.
  auto exact = ask("command", "make a && make b", {}, ThreadSelector::of(1));
  ASSERT_EQ(refusal(exact.id, "allow_session"), "accepted");
  auto exact_again = handle_permission_request(core(), "a", ThreadSelector::of(1), request("make a && make b"));
  EXPECT_TRUE(std::holds_alternative<Json>(exact_again));
  auto changed = handle_permission_request(core(), "a", ThreadSelector::of(1), request("make a && make c"));
  EXPECT_TRUE(std::holds_alternative<PendingApproval>(changed));
}

TEST_F(Answers, Listings) {
  auto a = ask("tool");
  auto b = ask("tool");
  ASSERT_EQ(refusal(a.id, "deny"), "accepted");
  auto pending = list_approvals(core(), std::nullopt, std::nullopt);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].id, b.id);
  auto all = list_approvals(core(), std::string("a"), std::string("all"));
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, b.id);  // newest first
  EXPECT_TRUE(list_approvals(core(), std::string("zz"), std::string("all"))->empty());
  auto bad = list_approvals(core(), std::nullopt, std::string("done"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Unknown approval status: done");
  for (int i = 0; i < 205; ++i) ask("tool");
  EXPECT_EQ(list_approvals(core(), std::nullopt, std::string("all"))->size(), 200u);
}

TEST(TypedConfirm, Forms) {
  EXPECT_TRUE(offers_confirm({"cancel", "confirm"}));
  EXPECT_FALSE(offers_confirm({"Confirm"}));
  EXPECT_TRUE(is_typed_confirm("...confirm?!"));
  EXPECT_FALSE(is_typed_confirm("con firm"));
  EXPECT_FALSE(is_typed_confirm("confirmé"));
}

}  // namespace
}  // namespace pellakin::approvals
