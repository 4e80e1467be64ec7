#include "engine/src/task_run/goal_after_run.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent/goal_followups.hpp"
#include "engine/src/approvals/message_approval.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/cloud/swarm_records.hpp"
#include "engine/src/goals/auto_continue.hpp"
#include "engine/src/goals/goal_items.hpp"
#include "engine/src/goals/goal_ledger.hpp"
#include "engine/src/goals/goal_record.hpp"
#include "engine/src/goals/goal_stops.hpp"
#include "engine/src/goals/goal_text.hpp"
#include "engine/src/goals/goal_turns.hpp"
#include "engine/src/pipeline/run_queries.hpp"
#include "engine/src/task_run/goal_step.hpp"
#include "engine/src/task_run/run_end_check.hpp"

namespace pellakin::task_run {

namespace {

std::string newest_of_role(core::Core& core, const run::Task& task, std::string_view role, int64_t after) {
  auto text = core.with_db([&](sqlite::Database& db) {
    return db.query_value<std::string>(
        "SELECT content FROM messages WHERE agent_id = ?1 AND thread_id IS ?2 AND role = ?3 AND id > ?4 "
        "ORDER BY id DESC LIMIT 1",
        task.agent_id, task.thread_id, role, after);
  });
  return text && *text ? **text : std::string();
}

// Items still leased to the task go back: pending, or failed once they used up their tries.
void give_back_leases(core::Core& core, const goals::Goal& goal, int64_t task_id) {
  core.with_db([&](sqlite::Database& db) {
    (void)db.execute(
        "UPDATE goal_items SET lease_task = NULL, updated_at = ?4, "
        "status = CASE WHEN attempts > ?3 THEN 'failed' ELSE 'pending' END, "
        "error = CASE WHEN attempts > ?3 THEN 'not finished in its turn' ELSE error END "
        "WHERE goal_id = ?1 AND lease_task = ?2 AND status = 'in_flight'",
        goal.id, task_id, goal.item_max_retries, now_unix_ms());
  });
}

}  // namespace

ReplyMarkers parse_reply_markers(std::string_view reply) {
  ReplyMarkers out;
  std::size_t start = 0;
  while (start <= reply.size()) {
    std::size_t end = reply.find('\n', start);
    if (end == std::string_view::npos) end = reply.size();
    std::string_view line = text::trim(reply.substr(start, end - start));
    start = end + 1;
    auto after = [&](std::string_view marker) -> std::optional<std::string_view> {
      if (!line.starts_with(marker)) return std::nullopt;
      return text::trim(line.substr(marker.size()));
    };
    if (auto v = after("[[item-done]]")) {
      auto parsed = json::parse(*v);
      if (parsed) {
        out.item_done = std::move(*parsed);
      } else {
        Json o = Json::object();
        o["text"] = std::string(*v);
        out.item_done = std::move(o);
      }
    } else if (auto f = after("[[item-failed]]")) {
      out.item_failed = std::string(*f);
    } else if (auto n = after("[[goal-note]]")) {
      if (!n->empty()) out.notes.emplace_back(text::truncate_bytes(*n, 500));
    }
    if (end == reply.size()) break;
  }
  return out;
}

namespace {

// The wrap-up turn of an ended goal: its answer becomes the goal's report.
bool write_wrap_up(core::Core& core, const run::Task& task, int64_t first_message_id) {
  if (!task.goal_id) return false;
  auto loaded = core.with_db([&](sqlite::Database& db) { return goals::load_goal(db, *task.goal_id); });
  if (!loaded || !*loaded || (*loaded)->wrap_up != task.id) return false;
  const goals::Goal& goal = **loaded;
  const std::string reply = goals::last_assistant_answer(core, task.agent_id, task.thread_id, first_message_id);
  goals::add_goal_event(core, goal.id, task.id, "end", "Wrap-up written");
  goals::post_goal_report(core, goal, task.id, goals::goal_report_text(core, goal.id, reply));
  goals::emit_goal_event(core, goal.id);
  return true;
}

bool handed_over_by_service(core::Core& core, int64_t task_id) {
  auto found = core.with_db([&](sqlite::Database& db) {
    return db.query_value<int64_t>("SELECT EXISTS(SELECT 1 FROM connector_runs WHERE local_task_id = ?1)", task_id);
  });
  return found && *found && **found != 0;
}

// A chat without a live goal: an answer that only asks whether to go on may be continued.
void maybe_continue(const core::CorePtr& core, const agent::Agent& agent, const run::Task& task,
                    std::string_view status, const goals::GoalRunInfo& info, const goals::RunGoalMarks& marks,
                    const Result<db::Settings>& settings) {
  if (status != "done") return;
  if (agent.coding.enabled && handed_over_by_service(*core, task.id)) return;
  if (task.routine_id) return;
  const bool continuation = task.source == "continue";
  if (!continuation && (task.source || !marks.owner_task)) return;
  if (task.prompt == "/compact") return;
  if (!settings || !settings->auto_continue) return;
  if (goals::thread_is_hidden_or_channel(*core, task.thread_id)) return;
  if (pipeline::thread_interaction_is_plan(*core, task.thread_id)) return;
  const auto tools = pipeline::tool_messages_since(*core, task.agent_id, task.thread_id, info.first_message_id);
  if (tools.size() < 3 && !info.files_changed) return;
  if (goals::approvals_waiting(*core, task.agent_id, task.thread_id, info.started_at)) return;
  if (goals::other_tasks_in_thread(*core, task.agent_id, task.thread_id, task.id)) return;
  const std::string reply = goals::last_assistant_answer(*core, task.agent_id, task.thread_id, info.first_message_id);
  if (!goals::asks_to_continue(reply)) return;
  const int64_t count = goals::count_auto_continues(*core, task);
  if (count >= settings->auto_continue_max) return;
  goals::AutoContinue job{task.agent_id, task.thread_id, goals::keep_last_chars(reply, 1500),
                          goals::task_no_secrets(*core, task.id), count, settings->auto_continue_max,
                          run::own_run_sender(task.agent_id, approvals::ended_run_reach(*core, agent, info.start_reach))};
  goals::spawn_auto_continue(core, std::move(job));
}

}  // namespace

void goal_after_run(const core::CorePtr& core_ptr, const agent::Agent& agent, const run::Task& task,
                    std::string_view status, const goals::GoalRunInfo& info, const goals::RunGoalMarks& marks,
                    const Result<db::Settings>& settings) {
  core::Core& core = *core_ptr;
  if (write_wrap_up(core, task, info.first_message_id)) return;
  auto found = core.with_db([&](sqlite::Database& db) { return goals::find_thread_goal(db, task.agent_id, task.thread_id); });
  if (!found) return;
  if (!*found) {
    maybe_continue(core_ptr, agent, task, status, info, marks, settings);
    return;
  }
  goals::Goal goal = std::move(**found);
  const bool own = task.goal_id == goal.id;
  const std::string reply = goals::last_assistant_answer(core, task.agent_id, task.thread_id, info.first_message_id);

  bool progress = false;
  if (own) {
    ReplyMarkers markers = parse_reply_markers(reply);
    // The notes keep what the run reached, no more than as it started.
    const int64_t reach = approvals::ended_run_reach(core, agent, info.start_reach);
    for (const auto& note : markers.notes) goals::add_goal_event(core, goal.id, task.id, "note", note, reach);
    progress = !markers.notes.empty();
    auto item = core.with_db([&](sqlite::Database& db) {
      return db.query_value<int64_t>(
          "SELECT id FROM goal_items WHERE goal_id = ?1 AND lease_task = ?2 AND status = 'in_flight' ORDER BY id "
          "LIMIT 1",
          goal.id, task.id);
    });
    const bool own_tools = agent.provider == "claude" && agent.access != "readonly";
    if (item && *item && (markers.item_done || markers.item_failed || !own_tools)) {
      if (markers.item_done) {
        Json result = markers.item_done->is_object() ? *markers.item_done : Json::object({{"value", *markers.item_done}});
        progress = goals::complete_goal_item(core, goal, task.id, **item, result).has_value() || progress;
      } else {
        // The run's own reason keeps its reach; the engine's stands as written.
        const auto writer = markers.item_failed ? std::optional(reach) : std::nullopt;
        std::string error = markers.item_failed.value_or("no [[item-done]] in the reply");
        progress = goals::fail_goal_item(core, goal, task.id, **item, error, true, writer).has_value() || progress;
      }
    }
  }

  give_back_leases(core, goal, task.id);
  auto counted_spend = core.with_db([&](sqlite::Database& db) {
    return db.execute(
        "UPDATE goals SET turns = turns + ?2, "
        "cost_usd = (SELECT COALESCE(SUM(cost_usd), 0) FROM tasks WHERE goal_id = ?1), "
        "tokens = (SELECT COALESCE(SUM(COALESCE(input_tokens, 0) + COALESCE(output_tokens, 0)), 0) FROM tasks "
        "WHERE goal_id = ?1) WHERE id = ?1",
        goal.id, own ? 1 : 0);
  });
  auto reloaded = goals::require_goal(core, goal.id);
  if (!reloaded) return;
  goal = std::move(*reloaded);
  // Paused meanwhile, or ended by the user: a pause from here would bring an ended goal back.
  if (!goals::is_working_status(goal.status)) {
    goals::emit_goal_event(core, goal.id);
    return;
  }
  if (!counted_spend) {
    // Its budgets read from these counts: uncounted, the next turn could pass them unseen.
    goals::pause_goal(core, goal, "error",
                      fmt::format("its turn's spend could not be counted ({})", counted_spend.error().message));
    goals::emit_goal_event(core, goal.id);
    return;
  }

  int64_t penalty = 0;
  if (status == "failed") {
    std::string reason = newest_of_role(core, task, "system", info.first_message_id);
    if (reason.empty()) reason = "the run failed";
    agent::cancel_goal_followups(core, goal.agent_id, goal.thread_id);
    if (auto set = agent::set_goal_status(core, goal.id, "paused", "error", reason); !set) {
      goals::tell_goal_not_paused(core, goal, fmt::format("its run failed ({})", reason), set.error());
      goals::emit_goal_event(core, goal.id);
      return;
    }
    goals::add_goal_event(core, goal.id, task.id, "pause", fmt::format("Run failed: {}", reason));
    chat::post_agent_message(core, goal.agent_id, goal.thread_id, "system",
                             "Goal paused: its run failed. Resume it from the goal card.");
    goals::emit_goal_event(core, goal.id);
    return;
  }
  if (status == "cancelled") {
    if (!marks.stop_reason) {
      goals::pause_goal(core, goal, "user", "its run was stopped");
      goals::emit_goal_event(core, goal.id);
      return;
    }
    if (*marks.stop_reason == "wall") {
      goals::end_goal_on_budget(core, goal, "wall", false);
      return;
    }
    if (*marks.stop_reason == "yield") {
      // The owner's message goes first; the goal carries on after it.
      goals::emit_goal_event(core, goal.id);
      return;
    }
    goals::add_goal_event(core, goal.id, task.id, "iteration", "The iteration hit its time cap and was stopped");
    penalty = 1;
  }

  if (pending_approval_count(core, agent.id, task.thread_id) > 0) {
    goals::pause_goal(core, goal, "approval", "it waits for your answer on a card");
    goals::emit_goal_event(core, goal.id);
    return;
  }
  if (info.refused_call && goal.last_denial == info.refused_call) {
    goals::pause_goal(core, goal, "approval", fmt::format("the same call was refused twice. {}", *info.refused_call));
    goals::emit_goal_event(core, goal.id);
    return;
  }
  auto denial = core.with_db([&](sqlite::Database& db) {
    return db.execute("UPDATE goals SET last_denial = ?2 WHERE id = ?1", goal.id, info.refused_call);
  });
  if (!denial) {
    // Unstored, a call refused again next turn would not be seen as refused twice.
    goals::pause_goal(core, goal, "error", fmt::format("its refused call could not be stored ({})", denial.error().message));
    goals::emit_goal_event(core, goal.id);
    return;
  }
  if (pipeline::thread_interaction_is_plan(core, task.thread_id)) {
    goals::pause_goal(core, goal, "user", "the chat is in plan mode");
    goals::emit_goal_event(core, goal.id);
    return;
  }
  // The goal goes on after the chat's other work, or once the jobs it started have finished
  // (their announcement is a turn of this chat).
  std::optional<std::string_view> wait_for;
  if (goals::other_tasks_in_thread(core, task.agent_id, task.thread_id, task.id)) {
    wait_for = "followup";
  } else if (cloud::swarm_children_busy(core, task.thread_id)) {
    wait_for = "swarm";
  }
  if (wait_for) {
    goals::wait_goal_for(core, goal, *wait_for);
    goals::emit_goal_event(core, goal.id);
    return;
  }

  const auto tools = pipeline::tool_messages_since(core, task.agent_id, task.thread_id, info.first_message_id);
  if (!progress) {
    auto wrote = core.with_db([&](sqlite::Database& db) { return goals::turn_wrote_goal_notes(db, goal.id, task.id); });
    progress = wrote && *wrote;
  }
  const std::string fingerprint = goals::answer_fingerprint(reply);
  const bool changed = !goal.last_hash || *goal.last_hash != fingerprint;
  // Progress never counts against the goal: only an own turn without progress that repeated
  // its reply or did nothing stalls.
  int64_t stall = goal.stall;
  if (progress) {
    stall = 0;
  } else if (own && (!changed || tools.empty())) {
    stall += 1;
  }
  stall += penalty;
  auto stalled = core.with_db([&](sqlite::Database& db) {
    return db.execute("UPDATE goals SET stall = ?2, last_hash = ?3 WHERE id = ?1", goal.id, stall, fingerprint);
  });
  if (!stalled) {
    // Uncounted, a goal going round in circles would never end on its stall limit.
    goals::pause_goal(core, goal, "error", fmt::format("its stall count could not be stored ({})", stalled.error().message));
    goals::emit_goal_event(core, goal.id);
    return;
  }
  goals::add_goal_event(core, goal.id, task.id, "iteration",
                        fmt::format("Turn {} ended: {}, {} tool calls{}", goal.turns, status, tools.size(),
                                    info.files_changed ? ", files changed" : ""));
  goals::emit_goal_event(core, goal.id);

  auto counted = goals::require_goal(core, goal.id);
  if (!counted) return;
  GoalStepInput step{agent, goals::iteration_facts(core, *counted, task.id, tools, info), reply, info.failed_check,
                     goal.id, task.id};
  spawn_goal_step(core_ptr, std::move(step));
}

}  // namespace pellakin::task_run
