#include "engine/src/task_run/run_end_check.hpp"

#include <chrono>
#include <memory>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/approvals/permission.hpp"
#include "engine/src/approvals/shell_policy.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/sandbox/start_refusal.hpp"
#include "engine/src/coding_git/shell_script.hpp"
#include "engine/src/pipeline/task_timings.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/rt/sleep.hpp"
#include "engine/src/sandbox/check.hpp"
#include "engine/src/sandbox/profile_names.hpp"
#include "engine/src/sandbox/run_output.hpp"
#include "engine/src/turn/launch/connector_lookup.hpp"
#include "engine/src/turn/launch/launch.hpp"
#include "engine/src/turn/refusals_told.hpp"

namespace pellakin::task_run {

namespace {

using Verdict = CheckVerdict::Kind;

void post_check_note(core::Core& core, const CheckRun& check, std::string_view text) {
  chat::post_agent_message(core, check.agent.id, check.thread_id, "system", text);
}

// Runs without a sandbox even though the agent's is off: only the check the owner set, or a plain
// command that one of the allowed commands covers.
bool check_allow_listed(const agent::AgentCoding& coding, std::string_view command) {
  if (auto configured = resolve_check_script(coding); configured && configured->command == command) return true;
  std::string_view trimmed = text::trim(command);
  if (trimmed.find_first_of(";&|$<>()*?`\\\n") != std::string_view::npos) return false;
  for (const auto& entry : coding.allow_commands) {
    std::string_view e = text::trim(entry);
    if (e.empty()) continue;
    if (trimmed == e) return true;
    if (trimmed.size() > e.size() && trimmed.starts_with(e) && trimmed[e.size()] == ' ') return true;
  }
  return false;
}

sandbox::CheckSandbox check_sandbox_for(core::Core& core, const CheckRun& check) {
  return turn::script_sandbox(core, check.agent, check.folder);
}

// `stand_ins`: the hold on the settings stand-ins, kept where the check has walls.
rt::Task<CheckVerdict> checks_in_their_walls(core::CorePtr core, CheckRun check, core::OneShotReceiver<Json>& stop,
                                             std::unique_ptr<sandbox::StandInsHold>& stand_ins);

}  // namespace

rt::Task<CheckVerdict> run_end_checks(core::CorePtr core, CheckRun check, core::OneShotReceiver<Json>& stop) {
  // A check outside a turn (after a swarm's merge) takes away the stand-ins its walls made;
  // inside one the turn's end does.
  std::unique_ptr<sandbox::StandInsHold> stand_ins;
  auto checking = checks_in_their_walls(core, std::move(check), stop, stand_ins);
  CheckVerdict verdict = co_await std::move(checking);
  if (stand_ins) {
    auto clearing = rt::run_blocking([&] { stand_ins->end_and_clear(); });
    co_await std::move(clearing);
  }
  co_return verdict;
}

namespace {

rt::Task<CheckVerdict> checks_in_their_walls(core::CorePtr core, CheckRun check, core::OneShotReceiver<Json>& stop,
                                             std::unique_ptr<sandbox::StandInsHold>& stand_ins) {
  const auto& coding = check.agent.coding;
  const std::string& label = check.choice.label;
  const std::string& command = check.choice.command;

  if (!check.choice.from_script) {
    std::vector<std::string> allowed;
    if (coding.enabled) allowed = approvals::normalize_allowed_commands(coding.allow_commands);
    if (approvals::shell_policy_check(check.folder, command, allowed).kind != approvals::ShellVerdict::Kind::allow) {
      post_check_note(*core, check, fmt::format("The check `{}` did not run: the shell policy does not allow it", label));
      co_return CheckVerdict{Verdict::not_run, "the shell policy does not allow it"};
    }
  }

  // Taken before the walls are prepared, which makes the stand-ins. A check with no walls makes
  // none: it lets the hold go untouched, so its end clears nothing (and kept walls stay good).
  stand_ins = std::make_unique<sandbox::StandInsHold>(check.folder);
  auto placement = check_sandbox_for(*core, check);
  if (std::holds_alternative<sandbox::NoSandbox>(placement)) stand_ins.reset();
  if (std::holds_alternative<sandbox::LocalFallback>(placement) && !check_allow_listed(coding, command)) {
    post_check_note(*core, check,
                    fmt::format("The check `{}` did not run: the sandbox is unavailable and it is not a check you set "
                                "or allow-listed",
                                label));
    co_return CheckVerdict{Verdict::not_run, "the sandbox is unavailable"};
  }

  std::optional<std::string> script_id;
  if (check.choice.from_script) {
    for (const auto& s : coding.scripts) {
      if (s.name == label) {
        script_id = s.id;
        break;
      }
    }
  }

  coding_git::ShellScript script{check.agent.id, check.thread_id, script_id, command, check.folder, std::nullopt,
                                 false};
  Result<coding_git::StartedScript> started = fail("");
  if (auto* blocked = std::get_if<sandbox::Blocked>(&placement)) {
    started = fail(sandbox::blocked_step_text(*blocked));
  } else {
    if (auto* inside = std::get_if<sandbox::Sandboxed>(&placement)) {
      script.wrapper =
          sandbox::sandbox_command(*inside, "/bin/sh", turn::refusal_journal_of(*core, check.agent, check.folder));
    } else if (auto* off = std::get_if<sandbox::LocalFallback>(&placement)) {
      if (auto notice = sandbox::check_sandbox_off_notice(core->data_dir.string(), check.agent.id, off->failure)) {
        post_check_note(*core, check, *notice);
      }
    }
    started = coding_git::run_shell_script(core, std::move(script));
  }
  if (!started) {
    post_check_note(*core, check, fmt::format("The check `{}` could not start: {}", label, started.error()));
    co_return CheckVerdict{Verdict::not_run, started.error()};
  }

  const std::string run_id = started->run.run_id;
  bool limited = false;
  {
    auto ending = started->done.wait_ready();
    auto limit = rt::sleep_for(std::chrono::seconds(check.limit_secs));
    auto stopping = stop.wait_ready();
    auto first = rt::race(std::move(ending), std::move(limit), std::move(stopping));
    auto raced = co_await std::move(first);
    if (raced.index() == 2) {
      (void)coding_git::stop_script_run(run_id);
      co_await turn::tell_refusals_after(core, check.agent, check.thread_id, check.folder);
      co_return CheckVerdict{Verdict::not_run, "The check was stopped"};
    }
    if (raced.index() == 1) {
      limited = true;
      (void)coding_git::stop_script_run(run_id);
      auto ending_late = started->done.wait_ready();
      auto grace = rt::sleep_for(std::chrono::seconds(4));
      auto last = rt::race(std::move(ending_late), std::move(grace));
      (void)co_await std::move(last);
    }
  }
  // What the walls refused the check is said as a turn's is.
  co_await turn::tell_refusals_after(core, check.agent, check.thread_id, check.folder);
  auto finished = coding_git::find_script_run(run_id).value_or(started->run);

  std::string output;
  if (auto kept = coding_git::script_run_output(run_id)) output = std::move(kept->text);
  // A check the sandbox never started did not fail: nothing of it ran.
  if (auto refused = sandbox::sandbox_start_refusal(finished.code, output, "the check")) {
    post_check_note(*core, check, fmt::format("The check `{}` could not start: {}", label, *refused));
    co_return CheckVerdict{Verdict::not_run, std::move(*refused)};
  }
  output = rt::redact_secrets(output);
  const uint64_t signature = sandbox::output_fingerprint(output);
  output = cut_check_output(output);
  if (limited) {
    output += fmt::format("\n[stopped after {} s]", check.limit_secs);
  } else if (finished.signal) {
    output += fmt::format("\n[ended by {}]", *finished.signal);
  }
  const bool passed = !limited && finished.ended_at && !finished.signal && finished.code == 0;

  record_check_result(check_failure_key(core->data_dir.string(), check.folder, command), passed, signature);
  if (passed) {
    post_check_note(*core, check, fmt::format("Checks passed: `{}`", label));
    co_return CheckVerdict{Verdict::passed, {}};
  }
  co_return CheckVerdict{Verdict::failed, std::move(output)};
}

}  // namespace

int64_t pending_approval_count(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id) {
  auto n = core.with_db([&](sqlite::Database& db) {
    return db.query_value<int64_t>(
        "SELECT COUNT(*) FROM approvals WHERE agent_id = ?1 AND thread_id IS ?2 AND status = 'pending'", agent_id,
        thread_id);
  });
  return n && *n ? **n : 0;
}

void add_check_time(core::Core& core, int64_t task_id, int64_t ms) {
  core.with_db([&](sqlite::Database& db) { (void)pipeline::timing_add_check(db, task_id, std::max<int64_t>(ms, 0)); });
}

}  // namespace pellakin::task_run
