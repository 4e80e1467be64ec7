#include "engine/src/goals/goal_verifier.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/char_class.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/goals/goal_judge.hpp"
#include "engine/src/goals/goal_ledger.hpp"
#include "engine/src/goals/goal_text.hpp"
#include "engine/src/rt/test_time_limit.hpp"

namespace pellakin::goals {
namespace {

constexpr std::array<std::string_view, 10> kEvidenceStopWords = {
    "agent", "claim", "goal", "condition", "evidence", "which", "there", "their", "about", "should"};

std::string verdict_string(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return std::string(text::trim(it->get<std::string>()));
}

std::string_view verdict_label(VerdictKind kind, bool found) {
  switch (kind) {
    case VerdictKind::met: return found ? "met" : "met (no evidence from the facts: not counted)";
    case VerdictKind::not_met: return "not met";
    case VerdictKind::impossible: return "impossible";
    case VerdictKind::unreadable: break;
  }
  return "unreadable";
}

bool evidence_word_char(char32_t cp) {
  return text::is_letter_or_digit(cp) || cp == '_' || cp == '.' || cp == '/' || cp == '-';
}

bool counting_evidence_word(std::string_view word) {
  bool digits = !word.empty();
  for (char c : word) digits = digits && c >= '0' && c <= '9';
  if (word.size() <= 4 && !digits) return false;
  for (auto stop : kEvidenceStopWords) {
    if (word == stop) return false;
  }
  return true;
}

}  // namespace

std::string verifier_prompt(std::string_view condition, std::string_view facts, std::string_view ledger,
                            std::string_view claim) {
  return fmt::format(
      "You check whether a goal is met. Judge ONLY from the FACTS gathered by the app. The agent's own message is a "
      "claim, not evidence.\n\nGOAL CONDITION (set by the user):\n{}\n\nFACTS (gathered by the app):\n{}\n\nLEDGER "
      "(latest):\n{}\n\nAGENT CLAIM (not evidence):\n{}\n\nAnswer with one JSON object and nothing else: "
      "{{\"verdict\":\"met\"|\"not_met\"|\"impossible\",\"reason\":\"<one line: what is missing or why>\","
      "\"evidence\":\"<the fact from FACTS that shows it>\"}}. Use impossible only when the goal cannot be reached at "
      "all.",
      condition, facts, ledger, claim);
}

Verdict read_verdict(std::string_view judge_text) {
  auto object = first_json_object(judge_text);
  if (!object) return Verdict{VerdictKind::unreadable, "verifier unreadable", {}};
  const std::string word = text::ascii_lower(verdict_string(*object, "verdict"));
  Verdict v;
  if (word == "met") v.kind = VerdictKind::met;
  else if (word == "notmet" || word == "not_met" || word == "not met") v.kind = VerdictKind::not_met;
  else if (word == "impossible") v.kind = VerdictKind::impossible;
  else return Verdict{VerdictKind::unreadable, "verifier unreadable", {}};
  v.reason = verdict_string(*object, "reason");
  v.evidence = verdict_string(*object, "evidence");
  return v;
}

bool evidence_in_facts(std::string_view evidence, std::string_view facts) {
  const std::string lower_facts = text::to_lower(facts);
  const std::string lower = text::to_lower(evidence);
  std::size_t pos = 0, word_start = 0;
  auto test_word = [&](std::size_t end) {
    std::string_view word(lower.data() + word_start, end - word_start);
    return counting_evidence_word(word) && lower_facts.find(word) != std::string::npos;
  };
  bool in_word = false;
  while (pos < lower.size()) {
    const std::size_t at = pos;
    const char32_t cp = text::next_code_point(lower, pos);
    if (evidence_word_char(cp)) {
      if (!in_word) word_start = at;
      in_word = true;
    } else if (in_word) {
      in_word = false;
      if (test_word(at)) return true;
    }
  }
  return in_word && test_word(lower.size());
}

rt::Task<Result<bool>> verify_goal(core::CorePtr core, Goal goal, std::string facts, std::string claim, int64_t task_id) {
  // A walled run's notes reach the verifier quoted, as they reach the goal's wider turns: its
  // verdict ends the goal for the user.
  const auto agent = core::get_agent(*core, goal.agent_id);
  const std::function<bool(int64_t)> within =
      agent ? approvals::within_agent_reach(*core, *agent) : [](int64_t) { return false; };
  const std::string ledger = core->with_db([&](sqlite::Database& db) { return goal_ledger_tail(db, goal.id, within); });
  std::string prompt = verifier_prompt(goal.condition, facts, tail_bytes(ledger, 6144), tail_bytes(claim, 4096));
  // Tests may shorten the reviewer's time.
  const auto limit = rt::test_time_limit("PELLAKIN_TEST_GOAL_VERIFIER_MS", kVerifierTimeLimit);
  Result<JudgeAnswer> judged;
  {
    auto judging = run_claude_judge(limit, *core, std::move(prompt));
    judged = co_await std::move(judging);
  }
  Verdict verdict;
  JudgeAnswer spend;
  if (!judged) {
    verdict = Verdict{VerdictKind::unreadable, judged.error(), {}};
  } else {
    spend = *judged;
    verdict = read_verdict(judged->text);
  }
  const bool found = verdict.kind == VerdictKind::met && evidence_in_facts(verdict.evidence, facts);
  const std::optional<std::string> detail =
      verdict.reason.empty() ? std::nullopt : std::optional<std::string>(verdict.reason);
  // The spend, the verdict's line and its streaks in one commit: a goal that went on without
  // them could pass its budget unseen, or never reach its streak's end.
  auto stored = core->with_db([&](sqlite::Database& db) -> Result<GoalEvent> {
    auto tx = sqlite::Transaction::immediate(db);
    if (!tx) return fail(tx.error().message);
    auto updated = db.execute(
        "UPDATE goals SET verifier_cost_usd = verifier_cost_usd + ?2, verifier_tokens = verifier_tokens + ?3, "
        "detail = COALESCE(?4, detail), "
        "impossible = CASE WHEN ?5 THEN impossible + 1 ELSE 0 END, "
        "unreadable = CASE WHEN ?6 THEN unreadable + 1 ELSE 0 END WHERE id = ?1",
        goal.id, judged ? spend.cost_usd : 0.0, judged ? spend.tokens : int64_t{0}, detail,
        verdict.kind == VerdictKind::impossible, verdict.kind == VerdictKind::unreadable);
    if (!updated) return fail(updated.error().message);
    auto line = insert_goal_event(db, goal.id, task_id, "verdict",
                                  fmt::format("{}: {}", verdict_label(verdict.kind, found), verdict.reason));
    if (!line) return fail(line.error().message);
    if (auto committed = tx->commit(); !committed) return fail(committed.error().message);
    return std::move(*line);
  });
  if (!stored) co_return std::unexpected(stored.error());
  publish_goal_event(*core, *stored);
  co_return found;
}

}  // namespace pellakin::goals
