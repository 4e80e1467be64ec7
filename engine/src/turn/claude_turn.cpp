#include "engine/src/turn/claude_turn.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <variant>

#include "base/core/clock.hpp"
#include "base/process/async.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent/post_message.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"
#include "engine/src/pipeline/steer.hpp"
#include "engine/src/pipeline/task_timings.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/run/child_guard.hpp"
#include "engine/src/turn/cache_ttl.hpp"
#include "engine/src/turn/end_texts.hpp"
#include "engine/src/turn/line_reader.hpp"
#include "engine/src/turn/line_record.hpp"
#include "engine/src/turn/live_delta.hpp"
#include "engine/src/turn/memory_relief.hpp"
#include "engine/src/turn/provider_children.hpp"
#include "engine/src/turn/steer_channel.hpp"
#include "engine/src/turn/stream_redact.hpp"
#include "engine/src/turn/tool_steps.hpp"
#include "engine/src/turn/turn_usage.hpp"

namespace pellakin::turn {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr auto quiet_after_exit = std::chrono::seconds(2);
constexpr auto steer_idle_limit = std::chrono::seconds(30);
constexpr auto exit_wait_limit = std::chrono::seconds(10);
constexpr auto reap_limit = std::chrono::seconds(2);
constexpr auto stderr_limit = std::chrono::seconds(2);

enum class EventKind { line, exited, quiet, steer_idle, stop, never };

struct Event {
  EventKind kind = EventKind::never;
  LineResult line;
  std::optional<process::ExitStatus> status;
};

rt::Task<Event> next_line_event(LineReader& reader) {
  Event e;
  e.kind = EventKind::line;
  e.line = co_await reader.read_next_line();
  co_return e;
}

// The status is kept in `seen` as soon as the child is reaped: a wait that completes while
// another branch wins its race must not lose it.
rt::Task<Event> exit_event(process::Child& child, std::optional<process::ExitStatus>& seen, bool& reaped) {
  Event e;
  e.kind = EventKind::exited;
  if (reaped) {
    e.status = seen;
    co_return e;
  }
  auto status = co_await process::async_wait(child);
  if (status) {
    seen = *status;
    reaped = true;
  } else if (!child.running()) {
    reaped = true;
  }
  e.status = seen;
  co_return e;
}

rt::Task<Event> timer_event(Clock::duration after, EventKind kind) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(after);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  Event e;
  e.kind = kind;
  co_return e;
}

// A branch that is switched off this round: it never completes on its own.
rt::Task<Event> never_event() { co_return co_await timer_event(std::chrono::hours(24 * 365), EventKind::never); }

rt::Task<Event> stop_event(CancelSignal& stop) {
  co_await stop.wait_ready();
  Event e;
  e.kind = EventKind::stop;
  co_return e;
}

Event pick(std::variant<Event, Event, Event, Event, Event>&& raced) {
  return std::visit([](Event& e) { return std::move(e); }, raced);
}

// Whether the stop signal holds a stop value; reading takes the value, so it is remembered.
struct StopState {
  CancelSignal& signal;
  bool stopped = false;
  bool read = false;
  rt::Task<bool> check() {
    if (!read && signal.ready()) {
      read = true;
      auto value = co_await signal.recv();
      stopped = value.has_value();
    }
    co_return stopped;
  }
};

rt::Task<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Standard error read to its end in a task of its own; the turn waits for it a bounded time.
struct StderrCollector {
  std::mutex mutex;
  std::string text;
  bool finished = false;
};
constexpr std::size_t stderr_keep = 16384;

// Seam: the runtime's shared capture (provider_children) replaces this collector.
rt::Task<void> collect_stderr_into(std::shared_ptr<StderrCollector> into, int fd) {
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
  std::array<char, 4096> buf{};
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      std::lock_guard lock(into->mutex);
      if (into->text.size() < stderr_keep) into->text.append(buf.data(), std::min(n, stderr_keep - into->text.size()));
    }
    if (ec) break;
  }
  {
    std::lock_guard lock(into->mutex);
    into->finished = true;
  }
}

rt::Task<std::string> stderr_text(std::shared_ptr<StderrCollector> from, Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(from->mutex);
      if (from->finished || Clock::now() >= deadline) co_return text::lossy_utf8(from->text);
    }
    co_await sleep_for(std::chrono::milliseconds(20));
  }
}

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
    // The connector's fixed lifetimes come from its context settings, which have no reader yet.
    if (auto fixed = service_cache_lifetime(core, agent, task.thread_id, ServiceCacheLifetimes{})) return *fixed;
    PinTask pin{task.id, task.thread_id};
    choice = pin_cache_ttl(core, agent, pin, choice, plan.cache_ttl_setting);
  }
  return resolve_cache_ttl(agent.cache_ttl, plan.cache_ttl_setting, agent.model, choice);
}

void timing(core::Core& core, int64_t task_id, int which) {
  const int64_t at = now_unix_ms();
  core.with_db([&](sqlite::Database& db) {
    if (which == 0) (void)pipeline::timing_spawned(db, task_id, at);
    if (which == 1) (void)pipeline::timing_first_output(db, task_id, at);
    if (which == 2) (void)pipeline::timing_output(db, task_id, at);
  });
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
  std::string pending_delta;  // streamed text not yet released by the redaction
  NoUpdateHold hold;
  std::optional<TurnUsage> usage;
  std::optional<int64_t> context_tokens;
  std::optional<int64_t> context_window;
  bool result_seen = false;
  bool error_flagged = false;
  bool system_posted = false;
  bool long_line_posted = false;
  bool first_line = true;
  bool no_update = false;
  std::optional<std::string> stored_session;

  TurnState(core::Core& c, const run::Task& t, const agent::Agent& a, bool is_codex, bool is_lean)
      : core(c), task(t), agent(a), codex(is_codex), lean(is_lean), tool(is_codex ? "codex" : "claude"),
        steps(c, t.agent_id, t.thread_id), stored_session(a.session_id) {}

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
      steps.post(m.content, m.step, m.tool_use_id);
      return;
    }
    auto [role, content] = routine_no_update_message(no_update, m.role, m.content);
    agent::post_agent_message(core, task.agent_id, task.thread_id, role, content);
    if (role == "system") system_posted = true;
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
    if (parsed.session_id && !lean && parsed.session_id != stored_session) {
      save_session_id(core, task.agent_id, task.thread_id, *parsed.session_id);
      stored_session = parsed.session_id;
    }
    if (parsed.text_delta) {
      if (auto shown = redact_stream_chunk(pending_delta, *parsed.text_delta)) publish_delta(*shown);
    }
    if (parsed.usage) {
      if (!usage) usage = TurnUsage{};
      merge_usage(*usage, *parsed.usage);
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

  void bookkeeping() {
    if (lean) return;
    if (context_tokens || context_window) record_context_usage(core, task.agent_id, context_tokens, context_window);
  }

  void record_usage() {
    if (usage) record_turn_usage(core, task, *usage);
  }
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

rt::Task<std::string> cli_turn(const core::CorePtr& core_ptr, const CliTurnPlan& plan, CancelSignal& stop_signal) {
  core::Core& core = *core_ptr;
  const run::Task& task = *plan.task;
  const agent::Agent& agent = *plan.launch.agent;
  const bool codex = plan.launch.is_codex;
  const std::string tool = codex ? "codex" : "claude";

  LaunchInput launch = plan.launch;
  if (!codex) launch.cache_ttl = choose_cache_ttl(core, plan);

  auto prepared = launch_provider_cli(core, launch);
  if (!prepared) {
    agent::post_agent_message(core, task.agent_id, task.thread_id, "system", prepared.error());
    co_return std::string("failed");
  }
  if (prepared->sandbox_notice) {
    agent::post_agent_message(core, task.agent_id, task.thread_id, "system", *prepared->sandbox_notice);
  }
  timing(core, task.id, 0);
  process::Command command = std::move(prepared->command);
  for (const auto& [name, value] : plan.env_pairs) command.env(name, value);
  // The git relay of a claude run adds its variables here (git_relay), and a kept-alive claude
  // program would be taken from the warm pool instead of starting a new one.
  command.std_in(codex ? process::Stdio::null : process::Stdio::pipe)
      .std_out(process::Stdio::pipe)
      .std_err(process::Stdio::pipe)
      .new_process_group(true);

  auto started = command.spawn();
  if (!started) {
    agent::post_agent_message(core, task.agent_id, task.thread_id, "system",
                              fmt::format("failed to start {}: {}", tool, started.error()));
    co_return std::string("failed");
  }
  process::Child child = std::move(*started);
  const pid_t group = child.pgid() > 0 ? child.pgid() : child.pid();
  run::ChildProcessGuard guard = register_turn_child(core, task.agent_id, task.thread_id, task.id, child.pid());

  auto executor = co_await asio::this_coro::executor;
  LineReader reader(asio::posix::stream_descriptor(executor, child.stdout_pipe().release()));
  auto errors = std::make_shared<StderrCollector>();
  {
    auto collecting = collect_stderr_into(errors, child.stderr_pipe().release());
    rt::spawn(std::move(collecting));
  }

  // The steering channel holds the input and writes the first line, so steering texts can be
  // added while the turn runs.
  const std::string steer = steer_key(task.agent_id, task.id);
  std::shared_ptr<StdinHandle> input;
  if (!codex) {
    input = StdinHandle::make(std::move(child.stdin_pipe()));
    open_steer_channel(core, steer, input, first_user_line(launch.input));
  }

  TurnState state(core, task, agent, codex, plan.lean);
  state.hold.holding = launch.input.no_update;
  state.no_update = launch.input.no_update;
  StopState stop{stop_signal};
  std::optional<process::ExitStatus> exit_status;
  bool exit_known = false;
  bool reaped = false;  // set by the exit waits, also by one whose race was lost
  bool kept_running = false;

  // The read loop.
  for (;;) {
    auto line_branch = next_line_event(reader);
    auto exit_branch = exit_known ? never_event() : exit_event(child, exit_status, reaped);
    auto quiet_branch = exit_known ? timer_event(quiet_after_exit, EventKind::quiet) : never_event();
    const bool steer_open = input != nullptr && !exit_known && state.result_seen;
    auto idle_branch = steer_open ? timer_event(steer_idle_limit, EventKind::steer_idle) : never_event();
    auto stop_branch = stop_event(stop_signal);
    auto raced = std::move(line_branch) || std::move(exit_branch) || std::move(quiet_branch) ||
                 std::move(idle_branch) || std::move(stop_branch);
    Event ev = pick(co_await std::move(raced));
    if (reaped) exit_known = true;

    if (ev.kind == EventKind::exited) {
      exit_known = true;
      continue;
    }
    if (ev.kind == EventKind::steer_idle) {
      close_steer_channel(core, steer, true);  // the program sees the end of its input and may exit
      input.reset();
      continue;
    }
    if (ev.kind == EventKind::quiet || ev.kind == EventKind::stop) break;
    if (ev.kind != EventKind::line) continue;

    if (auto* too_long = std::get_if<LineTooLong>(&ev.line)) {
      if (!state.long_line_posted) {
        state.long_line_posted = true;
        agent::post_agent_message(core, task.agent_id, task.thread_id, "system", long_line_notice(too_long->length));
      }
      request_memory_relief(too_long->length);
      continue;
    }
    auto* text_line = std::get_if<std::string>(&ev.line);
    if (!text_line) break;  // end of output or a read error
    request_memory_relief(text_line->size());
    if (state.first_line) {
      state.first_line = false;
      timing(core, task.id, 1);
    }
    std::string_view view = *text_line;
    if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
    ParsedLine parsed = parse_cli_line(codex, view);
    if (input && parsed.replayed_user_text) clear_echoed_steers(core, steer, *parsed.replayed_user_text);
    state.apply(parsed);
    // At its result the program's input closes, unless steering texts are still pending: the
    // program answers them first (the 30 s branch closes the input at the latest).
    if (state.result_seen && input && close_steer_channel(core, steer, false)) input.reset();
  }

  // End of output.
  timing(core, task.id, 2);
  bool cancelled = co_await stop.check();
  if (input) close_steer_channel(core, steer, true);
  input.reset();
  if (!exit_known && !cancelled) {
    auto exit_branch = exit_event(child, exit_status, reaped);
    auto stop_branch = stop_event(stop_signal);
    auto limit_branch = timer_event(exit_wait_limit, EventKind::quiet);
    auto raced = std::move(exit_branch) || std::move(stop_branch) || std::move(limit_branch);
    auto r = co_await std::move(raced);
    if (reaped || r.index() == 0) {
      exit_known = true;
    } else if (r.index() == 1) {
      cancelled = co_await stop.check();
      if (!cancelled) kept_running = true;
    } else {
      kept_running = true;
    }
  }
  if (kept_running || cancelled) {
    if (group > 1) process::kill_process_group(group);
    child.kill();
    if (!exit_known) {
      auto exit_branch = exit_event(child, exit_status, reaped);
      auto limit_branch = timer_event(reap_limit, EventKind::quiet);
      auto raced = std::move(exit_branch) || std::move(limit_branch);
      co_await std::move(raced);
      if (reaped) exit_known = true;
    }
  }
  state.bookkeeping();

  if (cancelled) {
    state.steps.close_all("cancelled");
    state.flush_delta();
    guard.end();
    co_return std::string("cancelled");
  }

  // The group may hold helpers the program left behind.
  guard.end();
  std::string errors_text = co_await stderr_text(errors, stderr_limit);

  std::string outcome = "failed";
  if (!state.error_flagged) {
    if (kept_running) {
      outcome = state.result_seen ? "done" : "failed";
    } else if (exit_status && exit_status->success()) {
      outcome = "done";
    }
  }
  state.flush_delta();
  state.steps.close_all(outcome);

  if (outcome == "done") {
    state.record_usage();
    co_return outcome;
  }
  if (!codex && agent.session_id && errors_text.find("No conversation found") != std::string::npos) {
    co_return std::string("stale");
  }
  state.record_usage();
  if (kept_running) {
    agent::post_agent_message(core, task.agent_id, task.thread_id, "system",
                              fmt::format("{} kept running after its output ended and was stopped", tool));
    state.system_posted = true;
  }
  std::string trimmed(text::trim(errors_text));
  if (!trimmed.empty()) {
    agent::post_agent_message(core, task.agent_id, task.thread_id, "system", trimmed);
  } else if (!state.system_posted) {
    agent::post_agent_message(core, task.agent_id, task.thread_id, "system",
                              exit_message(tool, kept_running ? std::nullopt : raw_wait_status(exit_status)));
  }
  co_return outcome;
}

}  // namespace pellakin::turn
