#include "engine/src/turn/cli_turn.hpp"
#include "engine/src/turn/cli_turn_events.hpp"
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
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <variant>

#include "base/core/clock.hpp"
#include "base/process/async.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"
#include "engine/src/pipeline/limit_signal.hpp"
#include "engine/src/pipeline/steer.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/run/child_guard.hpp"
#include "engine/src/run/task_live_record.hpp"
#include "engine/src/chat/context_settings.hpp"
#include "engine/src/turn/claude/cache_ttl.hpp"
#include "engine/src/turn/launch/coding_folder.hpp"
#include "engine/src/turn/stream/end_texts.hpp"
#include "engine/src/turn/stream/line_reader.hpp"
#include "engine/src/turn/stream/line_stash.hpp"
#include "engine/src/turn/stream/line_record.hpp"
#include "engine/src/turn/stream/live_delta.hpp"
#include "engine/src/turn/stream/memory_relief.hpp"
#include "engine/src/turn/stream/plan_window_store.hpp"
#include "engine/src/turn/stream/plan_windows.hpp"
#include "engine/src/turn/launch/provider_children.hpp"
#include "engine/src/turn/stream/run_steps.hpp"
#include "engine/src/turn/claude/steer_channel.hpp"
#include "engine/src/turn/stream/stream_redact.hpp"
#include "engine/src/turn/stream/tool_steps.hpp"
#include "engine/src/turn/stream/turn_notes.hpp"
#include "engine/src/turn/stream/unsaved_messages.hpp"
#include "engine/src/sandbox/cache_layers.hpp"
#include "engine/src/sandbox/held_settings.hpp"
#include "engine/src/sandbox/paths.hpp"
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

// What one turn keeps while it reads the program's output.
struct TurnState {
  core::Core& core;
  const run::Task& task;
  const agent::Agent& agent;
  bool codex = false;
  bool lean = false;
  std::string tool;
  TurnSteps steps;
  StepTask step_task;
  StepState run_steps;  // thinking, todos, subagents and compactions
  std::string pending_delta;  // streamed text not yet released by the redaction
  NoUpdateHold hold;
  std::optional<TurnUsage> usage;
  std::optional<int64_t> context_tokens;
  std::optional<int64_t> context_window;
  bool result_seen = false;
  bool error_flagged = false;
  bool system_posted = false;
  std::string last_system;       // the system message posted last, until another message follows
  bool sign_in_refused = false;  // claude's service refused its sign-in
  bool long_line_posted = false;
  bool first_line = true;
  bool no_update = false;
  bool sandboxed = false;
  bool settings_told = false;  // a try at a held settings folder, told once a turn
  sandbox::RunFolders run_folders;  // where the held settings folders lie
  std::optional<std::string> stored_session;
  std::optional<std::string> cache_ttl;  // the lifetime this turn's program was started with
  TurnEndRows end_rows;
  UnsavedMessages& unsaved;  // the turn's own, kept past the reading

  TurnState(core::Core& c, const run::Task& t, const agent::Agent& a, bool is_codex, bool is_lean, UnsavedMessages& u)
      : core(c), task(t), agent(a), codex(is_codex), lean(is_lean), tool(is_codex ? "codex" : "claude"),
        steps(c, t, u), step_task{t.id, t.agent_id, t.thread_id, t.created_at},
        stored_session(a.session_id), unsaved(u) {}

  void publish_delta(std::string_view piece) {
    auto shown = hold_no_update(hold, piece);
    if (shown && !shown->empty()) emit_delta_event(core, task, *shown);
  }

  void flush_delta() {
    if (pending_delta.empty()) return;
    std::string rest = rt::redact_secrets(pending_delta);
    pending_delta.clear();
    publish_delta(rest);
  }

  void post(const LineMessage& m) {
    if (m.role == "tool") {
      last_system.clear();
      steps.post(m.content, m.step, m.tool_use_id);
      return;
    }
    auto [role, content] = routine_no_update_message(no_update, m.role, m.content);
    if (role != "system") last_system.clear();
    if (role == "system") {
      // claude tells one failure twice in a row, as its message and as its result: the chat
      // shows it once.
      if (content == last_system) return;
      system_posted = true;
      last_system = content;
      // A sign-in that ran out inside the sandbox is renewed and tried again, not the user's to do.
      if (!codex && pipeline::is_sign_in_failure(content) && !pipeline::is_keychain_refresh_failure(content))
        sign_in_refused = true;
    }
    unsaved.store(core, task, std::move(role), std::move(content));
  }

  // A sandboxed run's codex writes its sessions in the agent's own layer of the home, read there
  // with no link of the run's followed: the newest report of the layer's copies (another run of
  // the agent's beside this one keeps its writes apart until a later start).
  std::optional<CodexRateLimits> codex_rate_limits() const {
    auto home = codex_home();
    if (!home) return std::nullopt;
    const char* user_home = std::getenv("HOME");
    if (sandboxed && user_home) {
      auto copies = sandbox::own_layer_folders(core.data_dir.string(), task.agent_id,
                                               sandbox::canonicalize_lenient(user_home),
                                               sandbox::canonicalize_lenient(home->string()));
      if (!copies.empty()) {
        std::optional<CodexRateLimits> newest;
        for (const auto& copy : copies) {
          auto limits = read_codex_rate_limits_beneath(copy.get());
          if (limits && (!newest || limits->modified_ms > newest->modified_ms)) newest = std::move(limits);
        }
        return newest;
      }
    }
    return read_codex_rate_limits(*home);
  }

  void tell_held_settings(const ParsedLine& parsed) {
    for (const auto& activity : parsed.tool_activity) {
      std::optional<std::string> folder;
      if (const auto* c = std::get_if<CommandRun>(&activity))
        folder = sandbox::settings_folder_written_by(c->command, run_folders);
      if (const auto* f = std::get_if<FileEdit>(&activity)) folder = sandbox::settings_folder_of_path(f->path, run_folders);
      if (!folder) continue;
      chat::post_agent_message(core, task.agent_id, task.thread_id, "system", sandbox::held_settings_notice(*folder));
      settings_told = true;
      return;
    }
  }

  void apply(ParsedLine& parsed) {
    if (parsed.thinking_delta) {
      Json payload = Json::object();
      payload["agentId"] = task.agent_id;
      payload["taskId"] = task.id;
      payload["text"] = rt::redact_secrets(*parsed.thinking_delta);
      core::emit_event_json(core, core::events::assistant_thinking, payload);
    }
    // The task's live steps and prompt copy belong to the task live record (run steps).
    // The codex program reports its plan windows only in its session files, and writes them
    // by the time it reports the turn's usage.
    if (codex && parsed.usage) refresh_codex_plan_windows(core, codex_rate_limits());
    store_plan_windows(core, parsed.rate_windows);
    if (!lean) note_line_stats(core, task.id, parsed);
    if (sandboxed && !settings_told) tell_held_settings(parsed);
    record_subagent_steps(run_steps, core, step_task, parsed);
    if (parsed.session_id && !lean && parsed.session_id != stored_session) {
      unsaved.save_session(core, task, *parsed.session_id);
      stored_session = parsed.session_id;
    }
    if (parsed.text_delta) {
      if (auto shown = redact_stream_chunk(pending_delta, *parsed.text_delta)) publish_delta(*shown);
    }
    if (parsed.usage) {
      if (!usage) usage = TurnUsage{};
      merge_usage(*usage, *parsed.usage);
    }
    if (parsed.message_usage && !lean) {
      const auto& u = *parsed.message_usage;
      run::FirstUsage first{agent.session_id.has_value(), u.input_tokens, u.cache_read_input_tokens,
                            u.cache_creation_input_tokens};
      std::optional<int64_t> prior;
      if (agent.session_id) prior = agent.context_tokens;
      run::note_turn_request(core, task.id, first, prior, now_unix_ms(), cache_ttl);
    }
    if (parsed.context_tokens) context_tokens = parsed.context_tokens;
    if (parsed.result_context_tokens) context_tokens = parsed.result_context_tokens;
    if (parsed.context_window) context_window = parsed.context_window;
    if (!parsed.messages.empty()) flush_delta();
    for (const auto& m : parsed.messages) post(m);
    for (const auto& r : parsed.tool_results) steps.close(r.tool_use_id, r.is_error ? "failed" : "done");
    if (parsed.failed) error_flagged = true;
    if (parsed.finished) result_seen = true;
  }

  // The turn's word closes every open step, the thinking and the running subagents.
  void finish_steps(std::string_view word) {
    steps.close_all(word);
    finish_run_steps(run_steps, core, step_task, word);
  }

  // The turn's end: its context figures, its usage (`with_usage`) and timing marks go in one
  // commit. The context row is announced here; the usage's rows wait for announce_usage, as the
  // turn's last deltas and steps come between.
  void record_end(bool with_usage, TurnTimingMarks& timing) {
    TurnEndWrites writes;
    if (!lean) {
      run::note_turn_denials_and_context(core, task.id, {}, context_tokens, context_window);
      writes.context = context_tokens || context_window;
      writes.context_tokens = context_tokens;
      writes.context_window = context_window;
    }
    if (with_usage && usage) writes.usage = &*usage;
    writes.also = [&timing](sqlite::Database& db) { timing.write(db); };
    end_rows = record_turn_end(core, task, writes);
    if (end_rows.also_written) timing.written();
    else unsaved.keep_marks(timing.take());
    if (end_rows.usage_refused) unsaved.usages.push_back(*usage);
    if (end_rows.context_refused) unsaved.context = ContextFigures{context_tokens, context_window};
    emit_context_row(core, end_rows);
  }

  void announce_usage() { emit_usage_rows(core, end_rows); }
};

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

  // The read loop.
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

  // End of output.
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
