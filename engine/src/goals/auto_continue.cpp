#include "engine/src/goals/auto_continue.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/regex/regex.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/goals/goal_facts.hpp"
#include "engine/src/goals/goal_judge.hpp"
#include "engine/src/goals/goal_text.hpp"
#include "engine/src/pipeline/run_queries.hpp"

namespace pellakin::goals {
namespace {

const Regex& continue_pattern() {
  static const Regex pattern = Regex::fixed(
      "(?i)(?:"
      "\\b(shall|should|can|may) i (continue|proceed|keep going|go ahead|go on|carry on)\\b"
      "|\\b(want|like) me to (continue|proceed|keep going|go on|go ahead|carry on)\\b"
      "|\\blet me know if you('d| would) like me to (continue|proceed|keep going|go on)\\b"
      "|\\bcontinue with the (rest|remaining|next)\\b"
      "|\\bready to (continue|proceed)\\b"
      "|\\b(dois-je|voulez-vous que je|veux-tu que je|je continue)\\b"
      "|\\bsoll ich (weitermachen|fortfahren|weiter)\\b"
      "|\\b(quieres|deseas|desea) que (contin[uú]e|siga)\\b"
      "|\\b(devo|vuoi che) (continu|proced)"
      "|\\b(quer|deseja) que eu (continue|prossiga)\\b"
      "|\\bzal ik (doorgaan|verder)\\b"
      ")",
      RegexOptions{.ucp = true});
  return pattern;
}

std::string continue_judge_prompt(std::string_view answer_end) {
  return fmt::format(
      "Below is the end of an assistant's reply. Is it only a request for permission to continue a clear task, where "
      "the obvious answer is yes (not a real question, choice or decision for the user)?\n\n<reply>\n{}\n</reply>\n\n"
      "Answer with one JSON object: {{\"answer\":\"yes\"|\"no\"}}.",
      answer_end);
}

// What the chat is told of the queued turn: a turn the agent's runs would now take wider than the
// run that asked for it waits for the user's word (its card shows), and is told so.
std::string continued_note(core::Core& core, const AutoContinue& job) {
  const std::string count = fmt::format("({} of {})", job.count + 1, job.limit);
  auto agent = job.sender ? core::get_agent(core, job.agent_id) : std::nullopt;
  if (!agent || approvals::reach_within(job.sender->reach, approvals::run_reach(core, *agent)))
    return fmt::format("Continued automatically {}", count);
  return fmt::format("Asked to continue automatically {}: {}'s runs now reach more than the run that asked, so the "
                     "turn waits for your word",
                     count, agent->name);
}

rt::Task<void> auto_continue(core::CorePtr core, AutoContinue job) {
  Result<JudgeAnswer> judged;
  {
    auto judging = run_claude_judge(kContinueJudgeTimeLimit, *core, continue_judge_prompt(job.answer_end));
    judged = co_await std::move(judging);
  }
  if (!judged || !judge_says_yes(judged->text)) co_return;
  if (other_tasks_in_thread(*core, job.agent_id, job.thread_id, -1)) co_return;
  auto queued = core->with_db([&](sqlite::Database& db) {
    return run::insert_task(db, job.agent_id, kContinuePrompt, std::nullopt, job.thread_id, std::string("continue"),
                            job.no_secrets, job.sender);
  });
  if (!queued) co_return;
  chat::post_agent_message(*core, job.agent_id, job.thread_id, "system", continued_note(*core, job));
  core::wake_agent_loop_for_task(*core, core::TaskEffect{queued->agent_id, run::serialize_task(*queued)});
}

}  // namespace

bool asks_to_continue(std::string_view answer) { return continue_pattern().is_match(keep_last_chars(answer, 400)); }

int64_t count_auto_continues(core::Core& core, const run::Task& task) {
  return core.with_db([&](sqlite::Database& db) {
    return pipeline::trailing_tasks_of_source(db, task.agent_id, task.thread_id, task.id, "continue", 20);
  });
}

bool thread_is_hidden_or_channel(core::Core& core, std::optional<int64_t> thread_id) {
  if (!thread_id) return false;
  auto hidden = core.with_db([&](sqlite::Database& db) { return chat::thread_hidden_or_channel(db, *thread_id); });
  return !hidden || *hidden;
}

bool judge_says_yes(std::string_view text) {
  if (auto object = first_json_object(text)) {
    auto it = object->find("answer");
    if (it == object->end()) it = object->find("yes");
    if (it == object->end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_string()) return text::ascii_lower(text::trim(it->get<std::string>())) == "yes";
    return false;
  }
  const std::string lower = text::ascii_lower(text::trim(text));
  return lower.size() > 2 && lower.starts_with("yes");
}

void spawn_auto_continue(core::CorePtr core, AutoContinue job) { rt::spawn(auto_continue(std::move(core), std::move(job))); }

}  // namespace pellakin::goals
