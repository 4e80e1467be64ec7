#include "engine/src/task_run/run_task.hpp"

#include "engine/src/workspace/deploy_jobs.hpp"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/sqlite/one_commit.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/approvals/message_approval.hpp"
#include "engine/src/channels/channel_task_end.hpp"
#include "engine/src/computer/computer_summary.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/core/trace_log.hpp"
#include "engine/src/goals/goal_tables.hpp"
#include "engine/src/goals/goal_timers.hpp"
#include "engine/src/goals/goal_text.hpp"
#include "engine/src/goals/goal_turns.hpp"
#include "engine/src/ipc/server.hpp"
#include "engine/src/pipeline/task_timings.hpp"
#include "engine/src/run/child_guard.hpp"
#include "engine/src/run/end_steps.hpp"
#include "engine/src/run/model_return.hpp"
#include "engine/src/run/run_queue.hpp"
#include "engine/src/run/task_event.hpp"
#include "engine/src/pipeline/run_prompt_texts.hpp"
#include "engine/src/run/route_turn.hpp"
#include "engine/src/task_run/failed_turn.hpp"
#include "engine/src/task_run/outage_retry.hpp"
#include "engine/src/core/load_settings.hpp"
#include "engine/src/task_run/run_prompt.hpp"
#include "engine/src/task_run/run_workspace.hpp"
#include "engine/src/workspace/file_list.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/run/task_live_record.hpp"
#include "engine/src/run/unsaved_end.hpp"
#include "engine/src/task_run/start_checks.hpp"
#include "engine/src/task_run/turn_routing.hpp"
#include "engine/src/coding_git/coding_status.hpp"
#include "engine/src/pipeline/run_queries.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/task_run/check_followup.hpp"
#include "engine/src/task_run/compact_after_run.hpp"
#include "engine/src/task_run/goal_after_run.hpp"
#include "engine/src/telegram/telegram_reply.hpp"
#include "engine/src/task_run/run_end_check.hpp"
#include "engine/src/cloud/cloud_jobs.hpp"
#include "engine/src/cloud/merge_checks.hpp"
#include "engine/src/task_run/cloud_job.hpp"
#include "engine/src/cloud/swarm_start.hpp"
#include "engine/src/goals/goal_facts.hpp"
#include "engine/src/connector/run_folder_grants.hpp"
#include "engine/src/run/run_cost.hpp"
#include "engine/src/task_run/budget_gate.hpp"
#include "engine/src/task_run/handoff.hpp"
#include "engine/src/task_run/handover_git.hpp"
#include "engine/src/task_run/learn_turn.hpp"
#include "engine/src/task_run/memory_review.hpp"
#include "engine/src/task_run/summary_restart.hpp"
#include "engine/src/turn/summary_trigger.hpp"

namespace pellakin::task_run {

std::string final_status_of(std::string_view outcome) {
  if (outcome == "done" || outcome == "cancelled") return std::string(outcome);
  return "failed";  // "failed", a second "stale", or a word no run knows
}

namespace {

void post(core::Core& core, const RunServices& s, std::string_view agent_id, std::optional<int64_t> thread_id,
          std::string_view text) {
  if (s.hooks.post_message) s.hooks.post_message(core, agent_id, thread_id, "system", text);
}

// A run whose workflow step is over (or whose workflow run is) is stopped at once.
void stop_if_workflow_step_ended(core::Core& core, std::optional<int64_t> thread_id, int64_t task_id) {
  if (!thread_id) return;
  auto ended = core.with_db([&](sqlite::Database& db) {
    return db.query_value<int64_t>(
        "SELECT EXISTS(SELECT 1 FROM workflow_steps s JOIN workflow_runs r ON r.id = s.run_id WHERE s.task_id = ?1 "
        "AND (s.status <> 'running' OR r.status NOT IN ('running', 'waiting')))",
        task_id);
  });
  if (ended && *ended && **ended == 1) run::stop_task_run(core, task_id);
}

// The first non-empty line of the system notes the run wrote.
std::optional<std::string> first_system_line(core::Core& core, std::string_view agent_id, int64_t watermark) {
  return core.with_db([&](sqlite::Database& db) -> std::optional<std::string> {
    auto st = db.query("SELECT content FROM messages WHERE agent_id = ?1 AND id > ?2 AND role = 'system' ORDER BY id",
                       agent_id, watermark);
    if (!st) return std::nullopt;
    for (;;) {
      auto row = st->step();
      if (!row || !*row) return std::nullopt;
      std::string content = st->text(0);
      std::size_t start = 0;
      while (start <= content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string_view line(content.data() + start, end - start);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!text::trim(line).empty()) return std::string(line);
        start = end + 1;
      }
    }
  });
}

void record_answer(core::Core& core, const run::Task& task, int64_t watermark) {
  core.with_db([&](sqlite::Database& db) {
    auto id = db.query_value<int64_t>(
        "SELECT id FROM messages WHERE agent_id = ?1 AND thread_id IS ?2 AND id > ?3 AND role = 'assistant' "
        "ORDER BY id DESC LIMIT 1",
        task.agent_id, task.thread_id, watermark);
    if (id && *id) {
      (void)db.execute("INSERT OR REPLACE INTO task_answers (task_id, message_id) VALUES (?1, ?2)", task.id, **id);
    }
  });
}

struct RunEndRecord {
  const run::Task& task;
  std::string_view agent_id;
  std::string_view status;
  const run::TaskChanges* changes;
  const run::TurnStats& cost_stats;
  int64_t watermark;
};

struct RunEndWrites {
  std::optional<agent::Agent> idle_agent;  // the agent, when this run left it idle
  std::optional<run::Task> ended;          // the task with its final status
  std::optional<std::string> refused;      // why the final status could not be written
};

RunEndWrites run_end_steps(core::Core& core, sqlite::Database& db, const RunEndRecord& r) {
  RunEndWrites out;
  const run::Task& task = r.task;
  (void)pipeline::finish_task_timings(db, task.id, task.agent_id, task.thread_id, now_unix_ms());
  if (auto idle = run::set_agent_idle_if_done(db, r.agent_id, task.id); idle && *idle) out.idle_agent = std::move(**idle);
  if (r.status == "failed") {
    if (auto line = first_system_line(core, r.agent_id, r.watermark)) run::record_run_error(core, task.id, *line);
  }
  if (r.changes) store_coding_report(core, task.id, *r.changes);
  // The cost row is what marks the task as one that ran (a swarm job's state reads it): a refused
  // row refuses the end, which is written again, rather than an end without it.
  if (auto cost = run::record_run_cost(db, task, r.status, r.cost_stats); !cost) {
    out.refused = cost.error().message;
    return out;
  }
  run::delete_budget_reservation(core, task.id);
  // The answer is linked before the status says the task ended: whoever sees it done (a poll of
  // the task, a workflow step, the task event) also finds its answer.
  record_answer(core, task, r.watermark);
  if (auto t = run::set_task_status(db, task.id, r.status); !t) out.refused = t.error().message;
  else if (*t) out.ended = std::move(**t);
  return out;
}

// The run's end up to its final status is one commit instead of one per step (each took the
// write lock and appended to the log on its own); its events go out after it.
RunEndWrites write_run_end(core::Core& core, const RunEndRecord& r) {
  return core.with_db([&](sqlite::Database& db) {
    return sqlite::in_one_commit(db, [&](sqlite::Database& d) { return run_end_steps(core, d, r); });
  });
}

// The reason a run failed outside its turn: in its chat, and as its error for the service.
void tell_run_failure(core::Core& core, const RunServices& s, std::string_view agent_id, const run::Task& task,
                      std::string_view text) {
  run::record_run_error(core, task.id, text);
  post(core, s, agent_id, task.thread_id, text);
}

void end_without_turn(core::Core& core, const run::Task& task, std::string_view status) {
  auto ended = core.with_db([&](sqlite::Database& db) -> std::optional<run::Task> {
    auto t = run::set_task_status(db, task.id, status);
    if (!t || !*t) return std::nullopt;
    return std::move(**t);
  });
  if (ended) run::emit_task_event(core, *ended);
  telegram::telegram_after_run(core, task.id, status);
  if (task.thread_id) cloud::announce_after_thread_task(core, task.agent_id, *task.thread_id, goals::task_no_secrets(core, task.id));
}

// A held run stops before the steps after the turn: the task goes back to the queue and waits
// for its hold; nothing it leaves behind is cleared, so its retry count survives.
void end_held_run(core::Core& core, const RunServices& s, const agent::Agent& agent, const run::Task& task,
                  int64_t watermark) {
  auto entry = run::take_live_run(core, task.id);
  entry.reset();
  trace_task_end(core, agent.id, task, "held", watermark);
  run::mark_agent_idle(core, agent.id, task.id);
  run::delete_budget_reservation(core, task.id);
  // Its turn's steps never run: a kept start would be settled at a next start, or taken for its retry's.
  core.with_db([&](sqlite::Database& db) { (void)run::forget_turn_start(db, task.id); });
  run::requeue_held_task(core, task.id);
  goals::abort_iteration_timer(core, task.id);
  if (task.goal_id) goals::park_goal_for_usage(core, *task.goal_id);
  std::vector<std::string> undelivered;
  if (s.hooks.take_undelivered) undelivered = s.hooks.take_undelivered(core, agent.id, task.id);
  run::deliver_late_messages(core, s.hooks, agent.id, task.id, task.thread_id, undelivered);
}

// A done coding run that changed something (or a fix task) gets its check, unless the chat is in
// plan mode or waits for an approval.
// `merged`: the turn merged swarm jobs into its branch, so the check looks at the result.
bool check_applies(core::Core& core, const agent::Agent& agent, const run::Task& task, std::string_view status,
                   const RunReport& report, const std::string& folder, bool merged) {
  if (status != "done" || !agent.coding.enabled || folder.empty()) return false;
  if (task.source == "voice" || task.prompt == "/compact") return false;
  const bool changed = merged || (report.changes && !report.changes->files.empty());
  if (!changed && task.source != "verify") return false;
  if (pipeline::thread_interaction_is_plan(core, task.thread_id)) return false;
  return pending_approval_count(core, agent.id, task.thread_id) == 0;
}

}  // namespace

rt::Task<void> run_task(core::CorePtr core, run::Task task, std::shared_ptr<const RunServices> services) {
  const RunServices& s = *services;
  const run::RunEngine& hooks = s.hooks;
  // However the run ends, a stop reason asked for it goes with it (the wrap-up reads it first).
  struct StopReasonDrop {
    core::Core& core;
    int64_t task_id;
    ~StopReasonDrop() { (void)run::take_stop_reason(core, task_id); }
  } stop_reason_drop{*core, task.id};

  // A. Start checks.
  std::optional<pipeline::ConnectorRemote> remote;  // read with the agent, for the gate and the restart
  auto agent = load_run_agent(*core, task, &remote);
  // Mostly there is no main model to go back to, which the record just read tells.
  if (agent && agent->usage_limit_return) {
    run::return_to_main_model_for_run(*core, hooks, task.agent_id, task.id);
    agent = load_run_agent(*core, task, &remote);
  }
  if (!agent) {
    run::record_run_error(*core, task.id, agent_removed_text);
    end_without_turn(*core, task, "failed");
    co_return;
  }
  if (agent_stop_held(*core, agent->id)) {
    cancel_task_run(*core, hooks, task);
    co_return;
  }
  if (is_learn_task(task)) {
    {
      auto learning = learn_turn(core, *agent, task);
      co_await std::move(learning);
    }
    run::return_to_main_model_for_run(*core, hooks, agent->id, task.id);
    co_return;
  }
  {
    const GateAnswer gate = run_budget_gate(core, *agent, task, &remote);
    if (gate != GateAnswer::go) {
      run::mark_agent_idle(*core, agent->id, task.id);
      if (gate == GateAnswer::parked) {
        run::requeue_held_task(*core, task.id);
        goals::abort_iteration_timer(*core, task.id);
        if (task.goal_id) goals::park_goal_for_usage(*core, *task.goal_id);
      }
      co_return;
    }
  }
  // A cold main chat starts a fresh session; the run copy then carries the cleared session.
  std::optional<std::string> restart_preface = cold_restart_check(*core, *agent, task, &remote);
  if (restart_preface) {
    if (auto reloaded = load_run_agent(*core, task)) agent = std::move(reloaded);
  }

  // B. Registration.
  auto stop = enter_live_run(*core, task.id, *agent);
  start_channel_task_run(*core, task);
  stop_if_workflow_step_ended(*core, task.thread_id, task.id);
  goals::start_goal_timers(core, task);
  core::write_trace_line(*core, "task.start", agent->id, fmt::format("task {}", task.id));
  // The brevity level goes into the start's commit; the prompt is assembled with its answer.
  const bool brevity_due = start_agent_run(
      *core, task, agent->id, [&](sqlite::Database& db) { return record_brevity_level(*core, db, task, *agent); });
  if (agent->collab || (agent->provider == "claude" && agent->access != "readonly")) {
    auto started = ipc::start_ipc_server(core);
    if (!started && agent->collab) {
      post(*core, s, agent->id, task.thread_id, fmt::format("Agent messaging is unavailable: {}", started.error()));
    }
  }

  // A service run of its coding agent starts from GitHub's latest state.
  HandoverGit handover;
  {
    auto pulling = pull_before_handed_over_run(core, task, *agent);
    handover = co_await std::move(pulling);
  }

  // C. The workspace before the turn beside the prepared request, then D. the model routing.
  TurnAttempt attempt;
  attempt.agent = *agent;
  attempt.own_model = agent->model;
  RunPrompt prompt;
  RunWorkspace workspace;
  {
    auto assembling = assemble_run_prompt(core, task, *agent, is_claude_program(*core, agent->provider), brevity_due);
    auto preparing = prepare_run_workspace(core, task, *agent);
    auto both = rt::all(std::move(assembling), std::move(preparing));
    auto [assembled, prepared] = co_await std::move(both);
    prompt = std::move(assembled);
    workspace = std::move(prepared);
  }
  attempt.input = turn_input_of(prompt);
  workspace.run_roots = agent->extra_dirs;
  if (attempt.input.folder) workspace.run_roots.push_back(*attempt.input.folder);
  if (handover.prompt_note) {
    attempt.prompt_note = *handover.prompt_note + "\n\n";
    attempt.input = prefix_turn_input(std::move(attempt.input), *attempt.prompt_note);
  }
  // A fresh session's preface goes in front of everything the request carries.
  if (restart_preface) attempt.input = prefix_turn_input(std::move(attempt.input), *restart_preface);
  route_run_copy(*core, task, attempt.agent);

  // E. The turn, and what a failed one does next.
  attempt.watermark = run::latest_message_id(*core, agent->id);
  const int64_t turn_started_ms = now_unix_ms();
  workspace.turn_start_secs = now_unix_ms() / 1000;
  TurnAgain turn_once = [&](const agent::Agent& a, const turn::TurnInput& in) -> rt::Task<std::string> {
    std::string outcome;
    {
      auto pending = run_turn_with_handoff(core, s.turn, a, task, in, stop);
      outcome = co_await std::move(pending);
    }
    if (outcome == "stale") post(*core, s, a.id, task.thread_id, session_lost_text);
    co_return final_status_of(outcome);
  };
  std::string status;
  // A swarm job with a cloud row runs in a cloud box; its outcome is the final status.
  const bool cloud_job = cloud::is_cloud_swarm_child(*core, attempt.agent, task.thread_id);
  if (handover.failure) {
    // A service run with none of its repository's files to work on is not started.
    status = "failed";
    tell_run_failure(*core, s, agent->id, task, *handover.failure);
  } else if (cloud_job) {
    auto boxed = run_cloud_task(core, attempt.agent, task, attempt.input.prompt, stop);
    status = co_await std::move(boxed);
  } else {
    auto first = turn_once(attempt.agent, attempt.input);
    status = co_await std::move(first);
  }
  if (!cloud_job && !handover.failure && task.prompt != pipeline::MEMORY_REVIEW_PROMPT) {
    auto settling = settle_failed_turn(core, task, std::move(status), attempt, turn_once);
    status = co_await std::move(settling);
  }
  const int64_t watermark = attempt.watermark;

  if (status == "held") {
    end_held_run(*core, s, *agent, task, watermark);
    co_return;
  }

  // F. After the turn: what it changed and did. Quick-open lists the folder afresh.
  if (!workspace.folder.empty()) {
    std::error_code ec;
    auto listed = std::filesystem::canonical(workspace.folder, ec);
    if (ec) listed = std::filesystem::absolute(workspace.folder, ec);
    if (!ec) workspace::workspace_cache_remove(listed.string());
  }
  const std::string run_folder = workspace.folder;
  auto stand_ins = workspace.stand_ins;
  RunUsage usage;
  std::optional<std::string> refusal;  // the run's last refused call, for the goal
  RunReport report;
  run::TurnStats cost_stats;
  {
    run::TurnStats stats = run::take_turn_stats(*core, task.id);
    cost_stats.context_tokens = stats.context_tokens;
    cost_stats.prior_context_tokens = stats.prior_context_tokens;
    cost_stats.last_request_ms = stats.last_request_ms;
    cost_stats.first_usage = stats.first_usage;
    cost_stats.cache_ttl = stats.cache_ttl;
    usage = RunUsage{stats.context_tokens, stats.context_window};
    if (!stats.blocked.empty()) {
      const auto& b = stats.blocked.back();
      refusal = b.detail ? fmt::format("{}: {}", b.tool, *b.detail) : b.tool;
    }
    auto recording = record_run_changes(core, task, *agent, std::move(workspace), std::move(stats), status);
    report = co_await std::move(recording);
  }
  std::optional<CheckVerdict> check;
  std::string check_label;
  const bool merged_jobs = cloud::take_merge_check(*core, task.id);
  if (!cloud_job && check_applies(*core, *agent, task, status, report, run_folder, merged_jobs)) {
    if (auto choice = detect_check_command(agent->coding, run_folder, agent->access, core->child_path.snapshot())) {
      check_label = choice->label;
      const int64_t started_ms = now_unix_ms();
      CheckRun run{*agent, task.thread_id, std::move(*choice), run_folder};
      auto checking = run_end_checks(core, std::move(run), stop);
      check = co_await std::move(checking);
      add_check_time(*core, task.id, now_unix_ms() - started_ms);
      if (!report.changes) report.changes = run::TaskChanges{};
      run::RunCheck verdict{check_label, std::nullopt, std::nullopt};
      if (check->kind == CheckVerdict::Kind::passed) verdict.passed = true;
      if (check->kind == CheckVerdict::Kind::failed) {
        verdict.passed = false;
        verdict.output = rt::redact_secrets(goals::keep_last_chars(check->text, 2000));
      }
      report.changes->check = std::move(verdict);
    }
  }

  // Its work goes back to GitHub, or stays committed here when it did not finish or pass its check.
  if (handover.applies && !handover.failure) {
    auto publishing = publish_handed_over_run(core, task, *agent, handover, publish_hold_reason(status, check));
    auto published = co_await std::move(publishing);
    if (published.landing) {
      if (!report.changes) report.changes = run::TaskChanges{};
      report.changes->landing = std::move(*published.landing);
    }
    // The service asked for the work on GitHub: a run whose work did not get there did not do it.
    if (published.failure && status == "done") {
      status = "failed";
      tell_run_failure(*core, s, agent->id, task, *published.failure);
    }
  }

  // G. Wrap-up. The walls' settings stand-ins go with the turn's last walled step.
  {
    auto clearing = clear_settings_stand_ins(run_folder, std::move(stand_ins));
    co_await std::move(clearing);
  }
  const bool fired = stop.ready();
  auto entry = run::take_live_run(*core, task.id);
  if (fired || !entry || !entry->signal) status = "cancelled";
  const std::optional<int64_t> start_reach = entry ? entry->start_reach : std::nullopt;
  entry.reset();
  // Whoever stopped the run said why: the chat is told.
  if (auto reason = run::take_stop_reason(*core, task.id); reason && status == "cancelled") {
    post(*core, s, agent->id, task.thread_id, fmt::format("Stopped: {}", *reason));
  }
  // A voice task that stopped at a refused or failed computer action did not do what was asked.
  if (status == "done" && task.source == "voice") {
    if (auto unfinished = computer::summarize_computer_use(*core, agent->id, task.id)) {
      post(*core, s, agent->id, task.thread_id, *unfinished);
      status = "failed";
    }
  }
  trace_task_end(*core, agent->id, task, status, watermark);
  // A cloud job ran no session here: there is nothing to learn from a warm cache.
  if (status == "done" && !cloud_job) queue_learn_followup(*core, *agent, task, cost_stats);
  RunEndRecord end{task, agent->id, status, report.changes ? &*report.changes : nullptr, cost_stats, watermark};
  // A database that refuses the end (a full disk) would leave the task running and its agent's
  // queue held until the next start: it is written again until there is room, and said so.
  RunEndWrites written;
  run::EndSave save = [&]() -> std::optional<std::string> {
    written = write_run_end(*core, end);
    return written.refused;
  };
  auto saving = run::retry_until_saved(task.id, std::move(save));
  if (auto why = co_await std::move(saving)) post(*core, s, agent->id, task.thread_id, run::unsaved_end_note(*why));
  auto& idle_agent = written.idle_agent;
  auto& ended = written.ended;
  if (idle_agent) core::emit_agent_event(*core, *idle_agent);
  run::remove_run_entry(*core, task.id);
  if (ended) run::emit_task_event(*core, *ended);

  std::vector<std::string> undelivered;
  if (hooks.take_undelivered) undelivered = hooks.take_undelivered(*core, agent->id, task.id);
  run::deliver_late_messages(*core, hooks, agent->id, task.id, task.thread_id, undelivered, status == "cancelled");
  if (report.blocker_note) {
    chat::post_agent_message_with_meta(*core, agent->id, task.thread_id, "system", *report.blocker_note,
                                       report.denials_meta);
  }
  if (report.checkpoint_note) chat::post_agent_message(*core, agent->id, task.thread_id, "system", *report.checkpoint_note);
  for (const auto& note : report.flag_notes) chat::post_agent_message(*core, agent->id, task.thread_id, "system", note);
  for (const auto& note : report.repository_notes)
    chat::post_agent_message(*core, agent->id, task.thread_id, "system", note);
  // The wrap-up's steps read the settings of one moment.
  const auto settings = core::load_settings(*core);
  // What the engine starts on this run's end keeps what the run reached, read once.
  const auto ended_sender = run::own_run_sender(agent->id, approvals::ended_run_reach(*core, *agent, start_reach));
  count_run_for_memory_review(
      *core, *agent, task, settings, [&](std::string_view note) { post(*core, s, agent->id, task.thread_id, note); },
      ended_sender);

  telegram::telegram_after_run(*core, task.id, status);
  if (task.thread_id) cloud::announce_after_thread_task(*core, agent->id, *task.thread_id, goals::task_no_secrets(*core, task.id));
  if (ended) {
    channels::channel_task_end(*core, *ended, status, start_reach);
    if (hooks.settle_workflow_step) hooks.settle_workflow_step(*core, *ended, status, ended_sender->reach);
  }

  if (status == "done" && check && check->kind == CheckVerdict::Kind::failed) {
    verify_check_followup(*core, *agent, task, run_folder, check_label, check->text, ended_sender);
  }
  if (status == "done") compact_after_run(*core, *agent, task, usage, settings);

  auto marks = goals::take_run_goal_marks(*core, task.id);
  goals::GoalRunInfo run_info;
  if (check && check->kind == CheckVerdict::Kind::failed) run_info.failed_check = {check_label, check->text};
  run_info.refused_call = refusal;
  run_info.first_message_id = watermark;
  run_info.started_at = turn_started_ms;
  run_info.files_changed = report.changes && !report.changes->files.empty();
  run_info.start_reach = start_reach;
  goal_after_run(core, *agent, task, status, run_info, marks, settings);
  if (agent->coding.enabled) coding_git::schedule_coding_status(core, agent->id, task.thread_id);
  run::drop_hold_task(*core, task.id);
  run::release_waiting_task(*core, task.id);
  run::forget_task_state(*core, task.id);
  connector::drop_run_folder_grant(*core, task.id);
  // A deploy still running reports its own end; a finished one nobody read is reported here.
  workspace::deploy_job_state(core->data_dir.string(), task.id);
  if (status == "done") turn::maybe_start_summary(core, task);
  run::return_to_main_model_for_run(*core, hooks, agent->id, task.id);
}

}  // namespace pellakin::task_run
