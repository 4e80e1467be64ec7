#include "engine/src/task_run/failed_turn.hpp"
#include "engine/src/task_run/handoff.hpp"

#include <variant>

#include "base/core/clock.hpp"
#include "base/process/lookup.hpp"
#include "engine/src/providers/ask_first.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/pipeline/cooldowns.hpp"
#include "engine/src/pipeline/limit_signal.hpp"
#include "engine/src/pipeline/usage_hold.hpp"
#include "engine/src/providers/model_cache.hpp"
#include "engine/src/run/backup_switch.hpp"
#include "engine/src/run/model_return.hpp"
#include "engine/src/run/provider_lookup.hpp"
#include "engine/src/run/route_turn.hpp"
#include "engine/src/task_run/outage_retry.hpp"
#include "engine/src/task_run/run_prompt.hpp"
#include "engine/src/task_run/start_checks.hpp"
#include "engine/src/turn/stream/line_record.hpp"
#include "engine/src/core/user_programs.hpp"

namespace pellakin::task_run {
namespace {

struct Failure {
  pipeline::LimitSignal kind = pipeline::LimitSignal::other;
  std::string cause;
  std::optional<int64_t> resets_at;
};

std::vector<std::string> turn_system_notes(core::Core& core, const run::Task& task, int64_t watermark) {
  return core.with_db([&](sqlite::Database& db) {
    std::vector<std::string> out;
    auto st = db.query(
        "SELECT content FROM messages WHERE agent_id = ?1 AND thread_id IS ?2 AND role = 'system' AND id > ?3 "
        "ORDER BY id",
        task.agent_id, task.thread_id, watermark);
    if (!st) return out;
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      out.push_back(st->opt_text(0).value_or(""));
    }
    return out;
  });
}

std::optional<Failure> classify_turn(const std::vector<std::string>& notes, int64_t now) {
  const std::string* chosen = nullptr;
  pipeline::LimitSignal kind = pipeline::LimitSignal::other;
  for (const auto& n : notes) {
    if (pipeline::classify_limit_text(n) == pipeline::LimitSignal::usage_limit) {
      chosen = &n;
      kind = pipeline::LimitSignal::usage_limit;
      break;
    }
  }
  if (!chosen) {
    for (const auto& n : notes) {
      if (pipeline::classify_limit_text(n) == pipeline::LimitSignal::overloaded) {
        chosen = &n;
        kind = pipeline::LimitSignal::overloaded;
        break;
      }
    }
  }
  if (!chosen) return std::nullopt;
  return Failure{kind, turn::first_nonempty_line(*chosen), pipeline::limit_reset_at(*chosen, now)};
}

bool turn_wrote_something(core::Core& core, const run::Task& task, int64_t watermark) {
  auto v = core.with_db([&](sqlite::Database& db) {
    return db.query_value<int64_t>(
        "SELECT EXISTS(SELECT 1 FROM messages WHERE agent_id = ?1 AND thread_id IS ?2 AND id > ?3 "
        "AND role NOT IN ('system', 'user'))",
        task.agent_id, task.thread_id, watermark);
  });
  return v && *v && **v != 0;
}

bool thread_hidden(core::Core& core, std::optional<int64_t> thread_id) {
  if (!thread_id) return false;
  auto v = core.with_db([&](sqlite::Database& db) {
    return db.query_value<int64_t>("SELECT hidden FROM threads WHERE id = ?1", *thread_id);
  });
  return v && *v && **v != 0;
}

bool backups_on(const agent::Agent& agent) { return agent.backup_models && agent.backup_models->automatic; }

// A choice the run may switch to: not the pair that failed, not cooling down, its program
// found, allowed for the agent's access, and in the provider's cached model list when there is one.
bool usable_backup(core::Core& core, const agent::Agent& agent, const agent::ModelChoice& choice) {
  if (choice.provider == agent.provider && choice.model == agent.model.value_or("")) return false;
  if (pipeline::cooldown_active(core, choice.provider, choice.model)) return false;
  auto spec = run::get_provider_spec(core, choice.provider);
  if (!spec) return false;
  const std::string path = core.child_path.snapshot();
  if (auto* cli = std::get_if<providers::CliProvider>(&*spec)) {
    const std::string& program = cli->kind == providers::CliKind::codex ? core.codex_program : core.claude_program;
    if (!core::find_user_program(program, path)) return false;
  } else if (auto* acp = std::get_if<providers::AcpProvider>(&*spec)) {
    if (!acp->command.empty() && !core::find_user_program(acp->command, path)) return false;
  }
  if (!providers::check_ask_first(choice.provider, agent.access, [&] { return spec; })) return false;
  auto cached = core.with_db([&](sqlite::Database& db) { return providers::read_provider_models_cache(db, choice.provider); });
  if (cached && !cached->first.empty()) {
    bool listed = false;
    for (const auto& entry : cached->first) {
      if (entry.option.id == choice.model || entry.resolved == choice.model) listed = true;
    }
    if (!listed) return false;
  }
  return true;
}

void return_to_own_model(const core::CorePtr& core, const std::string& agent_id) {
  run::RunEngine engine;
  engine.post_message = [](core::Core& c, std::string_view agent, std::optional<int64_t> thread, std::string_view role,
                           std::string_view text) { chat::post_agent_message(c, agent, thread, role, text); };
  run::return_to_main_model(*core, engine, agent_id, false);
}

}  // namespace

bool is_claude_program(core::Core& core, std::string_view provider) {
  auto spec = run::get_provider_spec(core, provider);
  if (!spec) return false;
  auto* cli = std::get_if<providers::CliProvider>(&*spec);
  return cli && cli->kind == providers::CliKind::claude;
}

rt::Task<std::string> settle_failed_turn(core::CorePtr core, const run::Task& task, std::string status,
                                         TurnAttempt& attempt, TurnAgain again) {
  while (status == "failed") {
    const int64_t now = now_unix_ms();
    auto failure = classify_turn(turn_system_notes(*core, task, attempt.watermark), now);
    if (!failure) break;
    const agent::Agent& ran = attempt.agent;
    // Compared with the model before routing: a switch made meanwhile (by the owner or another
    // run) is left alone.
    auto stored = core::get_agent(*core, task.agent_id);
    if (!stored || stored->provider != ran.provider || stored->model != attempt.own_model) break;
    const bool wrote = turn_wrote_something(*core, task, attempt.watermark);
    const int64_t until = pipeline::cooldown_until(failure->kind, failure->resets_at, now);
    pipeline::enter_cooldown(*core, ran.provider, ran.model.value_or(""), until);

    const bool limit = failure->kind == pipeline::LimitSignal::usage_limit;
    if (limit && !wrote && !backups_on(*stored) && !task.routine_id && !attempt.input.unattended &&
        !thread_hidden(*core, task.thread_id)) {
      pipeline::place_usage_hold(core, ran, pipeline::HeldTask{task.id, task.thread_id},
                                 pipeline::UsageLimit{failure->resets_at, failure->cause}, until, "limit");
      co_return std::string("held");
    }
    if (!backups_on(*stored) || (!limit && wrote)) break;

    std::optional<agent::Agent> switched;
    agent::ModelChoice taken;
    for (const auto& choice : stored->backup_models->order) {
      if (!usable_backup(*core, ran, choice)) continue;
      auto moved = run::switch_agent_model(core, *stored, choice, limit ? "limit" : "error", failure->resets_at,
                                           return_to_own_model);
      if (!moved) continue;
      switched = std::move(*moved);
      taken = choice;
      break;
    }
    if (!switched) break;
    chat::post_agent_message(*core, task.agent_id, task.thread_id, "system",
                             run::backup_switch_note(taken, stored->provider, failure->cause));
    auto reloaded = load_run_agent(*core, task);
    if (!reloaded) break;
    attempt.agent = std::move(*reloaded);
    attempt.own_model = attempt.agent.model;
    attempt.watermark = run::latest_message_id(*core, task.agent_id);
    RunPrompt prompt;
    {
      auto assembling = assemble_run_prompt(core, task, attempt.agent, is_claude_program(*core, attempt.agent.provider));
      prompt = co_await std::move(assembling);
    }
    const bool unattended = attempt.input.unattended;
    attempt.input = turn_input_of(prompt);
    if (attempt.prompt_note) attempt.input = prefix_turn_input(std::move(attempt.input), *attempt.prompt_note);
    attempt.input.unattended = unattended;
    auto next = again(attempt.agent, attempt.input);
    status = co_await std::move(next);
  }
  if (status == "failed" && handle_provider_outage(core, attempt.agent, task, attempt.watermark)) co_return std::string("held");
  co_return status;
}

}  // namespace pellakin::task_run
