#include "engine/src/turn/cli_turn.hpp"
#include "engine/src/turn/cli_turn_events.hpp"
#include "engine/src/turn/cli_turn_state.hpp"
#include "engine/src/turn/launch/github_access.hpp"
#include "engine/src/turn/claude/turn_git_relay.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <memory>
#include <variant>

#include "base/process/async.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/pipeline/steer.hpp"
#include "engine/src/run/child_guard.hpp"
#include "engine/src/run/task_live_record.hpp"
#include "engine/src/chat/context_settings.hpp"
#include "engine/src/turn/claude/cache_ttl.hpp"
#include "engine/src/turn/launch/coding_folder.hpp"
#include "engine/src/turn/stream/end_texts.hpp"
#include "engine/src/turn/stream/line_reader.hpp"
#include "engine/src/turn/stream/line_stash.hpp"
#include "engine/src/turn/stream/line_record.hpp"
#include "engine/src/turn/stream/memory_relief.hpp"
#include "engine/src/turn/launch/provider_children.hpp"
#include "engine/src/turn/claude/steer_channel.hpp"
#include "engine/src/turn/stream/unsaved_messages.hpp"
#include "engine/src/sandbox/refused_writes.hpp"
#include "engine/src/sandbox/start_refusal.hpp"
#include "engine/src/turn/claude/warm_pool.hpp"
#include "engine/src/turn/refusals_told.hpp"
#include "engine/src/turn/stream/turn_usage.hpp"
#include "engine/src/rt/race.hpp"

namespace pellakin::turn {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr auto quiet_after_exit = std::chrono::seconds(2);
constexpr auto steer_idle_limit = std::chrono::seconds(30);
constexpr auto exit_wait_limit = std::chrono::seconds(10);
constexpr auto reap_limit = std::chrono::seconds(2);
// A kept program's walls answer at once; a bound only for walls stuck answering another call.
constexpr auto run_records_limit = std::chrono::milliseconds(2000);
constexpr auto stderr_limit = std::chrono::seconds(2);

std::optional<int> raw_wait_status(const std::optional<process::ExitStatus>& status) {
  if (!status) return std::nullopt;
  if (status->signal != 0) return status->signal;
  return (status->code & 0xff) << 8;
}

std::string choose_cache_ttl(core::Core& core, const CliTurnPlan& plan) {
  const agent::Agent& agent = *plan.launch.agent;
  const run::Task& task = *plan.task;
  CacheTtlChoice choice;
  if (!plan.lean) {
    const auto context = chat::context_settings(core);
    ServiceCacheLifetimes lifetimes{context.cache_lifetime_main, context.cache_lifetime_task};
    if (auto fixed = service_cache_lifetime(core, agent, task.thread_id, lifetimes)) return *fixed;
    PinTask pin{task.id, task.thread_id};
    choice = pin_cache_ttl(core, agent, pin, choice, plan.cache_ttl_setting);
  }
  return resolve_cache_ttl(agent.cache_ttl, plan.cache_ttl_setting, agent.model, choice);
}

}  // namespace

std::string first_user_line(const TurnInput& input) {
  if (input.user_line) {
    std::string line = *input.user_line;
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    return line;
  }
  return pipeline::steer_message_json(input.prompt, {});
}

std::string long_line_notice(std::size_t length) {
  return fmt::format("Skipped one output line of {:.1f} MB: lines over {} MB are not read",
                     static_cast<double>(length) / (1024.0 * 1024.0), max_output_line / (1024 * 1024));
}

namespace {

rt::Task<std::string> cli_turn_loop(const core::CorePtr& core_ptr, const CliTurnPlan& plan, CancelSignal& stop_signal,
                                    UnsavedMessages& unsaved) {
  core::Core& core = *core_ptr;
  const run::Task& task = *plan.task;
  const agent::Agent& agent = *plan.launch.agent;
  const bool codex = plan.launch.is_codex;
  const std::string tool = codex ? "codex" : "claude";

  LaunchInput launch = plan.launch;
  if (!codex) launch.cache_ttl = choose_cache_ttl(core, plan);

  auto prepared = launch_provider_cli(core, launch);
  if (!prepared) {
    chat::post_agent_message(core, task.agent_id, task.thread_id, "system", prepared.error());
    co_return std::string("failed");
  }
  if (prepared->git_notice)
    chat::post_agent_message(core, task.agent_id, task.thread_id, "system", *prepared->git_notice);
  if (prepared->sandbox_notice) {
    chat::post_agent_message(core, task.agent_id, task.thread_id, "system", *prepared->sandbox_notice);
  }
  TurnTimingMarks timing(core, task.id);
  timing.spawn();
  process::Command command = std::move(prepared->command);
  for (const auto& [name, value] : plan.env_pairs) command.env(name, value);
  command.std_in(codex ? process::Stdio::null : process::Stdio::pipe)
      .std_out(process::Stdio::pipe)
      .std_err(process::Stdio::pipe)
      .new_process_group(true);

  // A handed-over run that may push talks to GitHub through this turn's own relay.
  std::unique_ptr<coding_git::GitRelay> relay;
  if (!codex && !plan.no_secrets) {
    auto preparing = turn_git_relay(core_ptr, agent, task);
    relay = co_await std::move(preparing);
  }

  // Kept-alive programs: a claude coding turn may go on with the program its chat's last turn
  // left running, when that was started exactly as this one would be and holds the session this
  // turn resumes. A program that points at a turn's relay is never kept: the relay ends with it.
  const bool warm_capable = !codex && !plan.lean && !relay && warm_pool_candidate(agent);
  const core::WarmProcessKey warm_key{task.agent_id, task.thread_id};
  const std::optional<std::string> mcp_text = plan.launch.mcp ? run_mcp_document(*plan.launch.mcp) : std::nullopt;
  CommandFingerprint fingerprint;
  if (warm_capable) {
    const bool by_file = plan.launch.mcp && plan.launch.mcp->mcp_temp_file.has_value();
    fingerprint = command_fingerprint(command, by_file ? mcp_text : std::nullopt);
  }
  if (relay) apply_git_relay_env(command, relay->rewrites());

  std::unique_ptr<WarmProcess> proc;
  std::optional<int64_t> aliased;  // the launch task of a reused program, aliased to this task
  if (warm_capable && agent.session_id) {
    auto taken = co_await take_warm_process(core_ptr, warm_key, fingerprint.value, *agent.session_id);
    if (taken) {
      proc = std::move(taken->process);
      aliased = taken->launch_task;
      if (aliased) set_task_alias(core, *aliased, task.id);
    }
  }
  // The alias lasts as long as this turn.
  struct AliasEnd {
    core::Core& core;
    std::optional<int64_t>& launch_task;
    ~AliasEnd() {
      if (launch_task) remove_task_alias(core, *launch_task);
    }
  } alias_end{core, aliased};

  auto executor = co_await asio::this_coro::executor;
  if (!proc) {
    auto started = command.spawn();
    if (!started) {
      chat::post_agent_message(core, task.agent_id, task.thread_id, "system",
                                fmt::format("failed to start {}: {}", tool, started.error()));
      co_return std::string("failed");
    }
    proc = std::make_unique<WarmProcess>();
    proc->process_group = started->pgid() > 0 ? started->pgid() : started->pid();
    if (!codex) proc->stdin = StdinHandle::make(std::move(started->stdin_pipe()));
    proc->reader = std::make_unique<LineReader>(asio::posix::stream_descriptor(executor, started->stdout_pipe().release()));
    proc->stderr_capture = start_shared_stderr_capture(std::move(started->stderr_pipe()));
    proc->child = std::move(*started);
  }
  process::Child& child = proc->child;
  process::ExitWatch exits(executor, child);
  if (relay) relay->set_agent_pid(static_cast<uint32_t>(child.pid()));
  LineReader& reader = *proc->reader;
  const pid_t group = proc->process_group;
  run::ChildProcessGuard guard = register_turn_child(core, task.agent_id, task.thread_id, task.id, child.pid());

  // The steering channel holds the input and writes the first line, so steering texts can be
  // added while the turn runs.
  const std::string steer = steer_key(task.agent_id, task.id);
  std::shared_ptr<StdinHandle> input;
  if (!codex) {
    input = proc->stdin;
    open_steer_channel(core, steer, input, first_user_line(launch.input));
  }

  TurnState state(core, task, agent, codex, plan.lean, unsaved);
  state.sandboxed = prepared->sandboxed;
  if (state.sandboxed) {
    const char* home = std::getenv("HOME");
    state.run_folders = {agent.workspace, home ? home : "", {agent.workspace}};
    state.run_folders.roots.insert(state.run_folders.roots.end(), agent.extra_dirs.begin(), agent.extra_dirs.end());
    if (launch.input.folder) state.run_folders.roots.push_back(*launch.input.folder);
  }
  state.cache_ttl = launch.cache_ttl;
  state.hold.holding = launch.input.no_update;
  state.no_update = launch.input.no_update;
  std::optional<process::ExitStatus> exit_status;
  bool exit_known = false;
  bool reaped = false;  // set by the exit waits, also by one whose race was lost
  bool kept_running = false;
  bool input_kept = false;  // the input was handed back open: the program may be kept
  bool ready_scanned = false;

  std::optional<LineResult> stash;
  for (;;) {
    // A line the last read brought in whole needs no race: the line would come first anyway,
    // and the branches only matter while the loop waits. A stop goes through the race.
    if (!stop_signal.ready()) {
      if (auto buffered = reader.take_buffered_line()) stash = std::move(*buffered);
    }
    CliEvent ev;
    if (!stash) {
      std::vector<rt::Task<CliEvent>> branches;
      branches.reserve(4);
      branches.push_back(next_line_event(reader, stash));
      branches.push_back(exit_known ? timer_event(quiet_after_exit, CliEventKind::quiet)
                                    : exit_event(exits, child, exit_status, reaped));
      const bool steer_open = input != nullptr && !exit_known && state.result_seen;
      if (steer_open) branches.push_back(timer_event(steer_idle_limit, CliEventKind::steer_idle));
      branches.push_back(stop_event(stop_signal));
      auto raced = rt::race_among(std::move(branches));
      ev = co_await std::move(raced);
    }
    if (!reaped && exits.ended()) reap_ended(child, exit_status, reaped);
    if (reaped) exit_known = true;
    if (stash) {
      // A line read in this pass comes first; another winner's event comes again (the exit is
      // kept through `reaped`).
      ev.kind = CliEventKind::line;
      ev.line = std::move(*stash);
      stash.reset();
    }

    if (ev.kind == CliEventKind::exited) {
      exit_known = true;
      continue;
    }
    if (ev.kind == CliEventKind::steer_idle) {
      close_steer_channel(core, steer, true);  // the program sees the end of its input and may exit
      input.reset();
      continue;
    }
    if (ev.kind == CliEventKind::quiet || ev.kind == CliEventKind::stop) break;
    if (ev.kind != CliEventKind::line) continue;

    if (auto* too_long = std::get_if<LineTooLong>(&ev.line)) {
      if (!state.long_line_posted) {
        state.long_line_posted = true;
        chat::post_agent_message(core, task.agent_id, task.thread_id, "system", long_line_notice(too_long->length));
      }
      request_memory_relief(too_long->length);
      continue;
    }
    auto* text_line = std::get_if<std::string>(&ev.line);
    if (!text_line) break;  // end of output or a read error
    request_memory_relief(text_line->size());
    if (state.first_line) {
      state.first_line = false;
      timing.first_output();
    }
    std::string_view view = *text_line;
    if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
    ParsedLine parsed = parse_cli_line(codex, view);
    if (parsed.ready && warm_capable && !proc->ready && !ready_scanned) {
      // The servers it started are known now, before the run gets to start anything: later
      // processes under it are the run's, whatever they call themselves. Once only: a later init
      // line comes when the run may have started some.
      ready_scanned = true;
      auto scan = [&] {
        auto servers = mcp_text ? mcp_command_prefixes(*mcp_text) : std::vector<std::string>{};
        return scan_ready_servers(child.pid(), servers, prepared->sandboxed);
      };
      auto scanned = co_await rt::run_blocking(std::move(scan));
      if (scanned) proc->ready = std::move(*scanned);
    }
    if (input && parsed.replayed_user_text) clear_echoed_steers(core, steer, *parsed.replayed_user_text);
    state.apply(parsed);
    if (!state.result_seen || !input) continue;
    // At its result a program that may be kept gets its input back open, and the turn ends here;
    // otherwise the input closes. Either only with no steering text pending: the program answers
    // those first (the 30 s branch closes the input at the latest).
    if (warm_capable && !state.error_flagged && !exit_known) {
      auto keeping = keep_steer_input(core, steer);
      if (co_await std::move(keeping)) {
        input_kept = true;
        break;
      }
    } else if (close_steer_channel(core, steer, false)) {
      input.reset();
    }
  }

  timing.output_end();
  // A stop closes the signal, with or without a value.
  bool cancelled = stop_signal.ready();
  if (input_kept && !reaped) {
    // A failed poll leaves no child to wait for: reaped, its status unknown (as a failed wait).
    auto status = child.try_wait();
    if (!status || *status) {
      if (status) exit_status = **status;
      reaped = true;
    }
  }
  if (input_kept && !cancelled && !reaped) {
    // Kept-alive hand-over: strays left in the program's group are killed, and the program is
    // parked only when nothing unexpected runs under it.
    auto check = [&] {
      EndedStrays ended;
      const bool clean = end_of_turn_group_check(child.pid(), proc->ready, prepared->sandboxed, &ended);
      // Without the walls these would outlive the turn: told with what the walls end themselves.
      if (!ended.empty())
        if (auto journal = refusal_journal_of(core, agent, plan.launch.input.folder))
          sandbox::note_left_running(*journal, ended);
      // The walls of a program that goes on record what its run opened as it runs: told at this
      // turn's end, not at the end of whichever turn follows the program's.
      if (clean && prepared->sandboxed)
        if (auto journal = refusal_journal_of(core, agent, plan.launch.input.folder))
          sandbox::await_run_records(*journal, child.pid(), run_records_limit);
      return clean;
    };
    auto clean = co_await rt::run_blocking(check);
    if (clean && *clean) {
      state.record_end(true, timing);
      state.flush_delta();
      state.finish_steps("done");
      state.announce_usage();
      guard.disarm();
      guard.end();  // the table entry goes; the program now belongs to the pool
      if (!proc->bridge_token && plan.bridge_token && *plan.bridge_token) {
        // The program's bridge goes on presenting the token it was started with.
        proc->bridge_token = std::make_unique<BridgeTokenHold>(core_ptr, **plan.bridge_token);
        plan.bridge_token->reset();
      }
      park_warm_process(core, warm_key, fingerprint, state.stored_session.value_or(""), std::move(proc));
      co_return std::string("done");
    }
  }
  if (reaped) exit_known = true;
  if (input) close_steer_channel(core, steer, true);
  if (input_kept && input) {
    // Not kept after all: the input closes, and the program ends as any other.
    if (auto lock = input->try_lock()) lock->close();
  }
  input.reset();
  if (!exit_known && !cancelled) {
    auto exit_branch = exit_event(exits, child, exit_status, reaped);
    auto stop_branch = stop_event(stop_signal);
    auto limit_branch = timer_event(exit_wait_limit, CliEventKind::quiet);
    auto raced = rt::race(std::move(exit_branch), std::move(stop_branch), std::move(limit_branch));
    auto r = co_await std::move(raced);
    if (reaped || r.index() == 0) {
      exit_known = true;
    } else if (r.index() == 1) {
      cancelled = true;
    } else {
      kept_running = true;
    }
  }
  if (kept_running || cancelled) {
    if (group > 1) process::kill_process_group(group);
    child.kill();
    if (!exit_known) {
      auto exit_branch = exit_event(exits, child, exit_status, reaped);
      auto limit_branch = timer_event(reap_limit, CliEventKind::quiet);
      auto raced = rt::race(std::move(exit_branch), std::move(limit_branch));
      co_await std::move(raced);
      if (reaped) exit_known = true;
    }
  }
  if (cancelled) {
    state.record_end(false, timing);
    state.finish_steps("cancelled");
    state.flush_delta();
    guard.end();
    co_return std::string("cancelled");
  }

  // The group may hold helpers the program left behind.
  guard.end();
  std::string errors_text = co_await stderr_text(proc->stderr_capture, stderr_limit);

  std::string outcome = "failed";
  if (!state.error_flagged) {
    if (kept_running) {
      outcome = state.result_seen ? "done" : "failed";
    } else if (exit_status && exit_status->success()) {
      outcome = "done";
    }
  }
  // A stale session's turn goes again: its usage is not this turn's.
  const bool stale = outcome != "done" && !codex && agent.session_id &&
                     errors_text.find("No conversation found") != std::string::npos;
  state.record_end(!stale, timing);
  state.flush_delta();
  state.finish_steps(outcome);
  state.announce_usage();

  if (outcome == "done") co_return outcome;
  if (stale) co_return std::string("stale");
  if (kept_running) {
    chat::post_agent_message(core, task.agent_id, task.thread_id, "system",
                              fmt::format("{} kept running after its output ended and was stopped", tool));
    state.system_posted = true;
  }
  std::string trimmed(text::trim(errors_text));
  if (state.sandboxed && exit_status && exit_status->signal == 0) {
    if (auto refused = sandbox::run_start_refusal(exit_status->code, trimmed)) trimmed = std::move(*refused);
  }
  if (!trimmed.empty()) {
    chat::post_agent_message(core, task.agent_id, task.thread_id, "system", trimmed);
  } else if (!state.system_posted) {
    chat::post_agent_message(core, task.agent_id, task.thread_id, "system",
                              exit_message(tool, kept_running ? std::nullopt : raw_wait_status(exit_status)));
  }
  if (state.sign_in_refused)
    chat::post_agent_message(core, task.agent_id, task.thread_id, "system", std::string(claude_sign_in_notice));
  co_return outcome;
}

}  // namespace

rt::Task<std::string> cli_turn(const core::CorePtr& core_ptr, const CliTurnPlan& plan, CancelSignal& stop_signal) {
  // The branches of its races write the loop's state (a stashed line, the reaped exit): the whole
  // loop runs on one strand.
  UnsavedMessages unsaved;
  auto loop = cli_turn_loop(core_ptr, plan, stop_signal, unsaved);
  std::string outcome = co_await rt::on_strand(std::move(loop));
  // The answer is stored before the turn is told over, however long the database refuses it.
  co_await store_unsaved_messages(*core_ptr, *plan.task, unsaved);
  // What the walls refused the program is said once its turn is over.
  co_await tell_refusals_after(core_ptr, *plan.launch.agent, plan.task->thread_id, plan.launch.input.folder);
  co_return outcome;
}

}  // namespace pellakin::turn
