#include "engine/src/turn/claude/side_question_run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/process/async.hpp"
#include "base/process/lookup.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/rt/test_time_limit.hpp"
#include "engine/src/run/child_guard.hpp"
#include "engine/src/sandbox/check.hpp"
#include "engine/src/turn/launch/agent_env.hpp"
#include "engine/src/turn/claude/cache_ttl.hpp"
#include "engine/src/turn/launch/connector_lookup.hpp"
#include "engine/src/turn/launch/launch.hpp"
#include "engine/src/turn/refusals_told.hpp"
#include "engine/src/turn/stream/stream_redact.hpp"
#include "engine/src/turn/stream/turn_usage.hpp"
#include "engine/src/core/user_programs.hpp"

namespace pellakin::turn {

namespace asio = boost::asio;
using SideClock = std::chrono::steady_clock;

Result<process::Command> side_question_command(core::Core& core, const agent::Agent& agent,
                                               const std::string& workdir, const db::Settings& settings,
                                               const std::optional<std::string>& sandbox_program) {
  const std::string path_value = core.child_path.snapshot();
  auto found = core::found_user_program(core.claude_program, path_value);
  if (!found) return fail(found.error());
  const std::string& program = *found;

  // The transcript may carry text an outsider wrote: the run gets no more reach than the
  // agent's own turns have.
  auto agent_class = core.with_db([&](sqlite::Database& db) { return connector_agent_class(db, agent.id); });
  auto env = step_env(core);
  env.login_path = path_value;
  if (sandbox_program) env.sandbox_program = *sandbox_program;
  auto verdict = sandbox_verdict(approvals::coding_wall_verdict(core, agent, false));
  const auto facts = sandbox_agent(core, agent);
  auto decision = sandbox::prepare_launch_sandbox(env, facts, agent_class, verdict, sandbox::LaunchSandboxInput{});
  process::Command command(program);
  if (auto* sb = std::get_if<sandbox::LaunchSandboxed>(&decision)) {
    command = sandbox::sandbox_command(sb->program, program, sb->profile, {}, refusal_journal_of(core, agent, workdir));
  } else if (auto* refused = std::get_if<sandbox::LaunchRefused>(&decision)) {
    return fail(refused->message);
  } else if (auto* off = std::get_if<sandbox::LaunchSandboxUnavailable>(&decision)) {
    return fail(off->refusal);
  }

  command.die_with_parent();
  rt::scrub_child_env(command);
  command.env("PATH", path_value);
  if (settings.telemetry_off) rt::set_no_telemetry_env(command);
  AgentEnvInput env_in;
  env_in.cache_ttl = resolve_cache_ttl(agent.cache_ttl, settings.cache_ttl, agent.model, CacheTtlChoice{});
  env_in.ssh_agent = sandbox::sandbox_decision(facts, agent_class, verdict, sandbox::SandboxFor::turn).ssh_agent;
  apply_agent_env(command, core.data_dir, agent, env_in);

  command.args({"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                "--include-partial-messages", "--no-session-persistence", "--permission-mode", "plan", "--tools",
                "Read,Grep,Glob"});
  if (agent.model && *agent.model != "default") command.arg("--model").arg(*agent.model);
  command.cwd(workdir);
  command.std_in(process::Stdio::pipe).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
  command.new_process_group(true);
  return command;
}

std::chrono::milliseconds side_question_time_limit() {
  return rt::test_time_limit("PELLAKIN_TEST_SIDE_QUESTION_MS", side_question_limit);
}

void side_answer_delta(core::Core& core, const std::string& request_id, const std::string& delta) {
  core::emit_event_json(core, core::events::side_answer,
                        Json{{"requestId", request_id}, {"delta", delta}, {"done", false}});
}

namespace {

// The model the program named: its main model, else the costliest of its per-model figures.
std::optional<std::string> reported_model(const TurnUsage& usage) {
  if (usage.main_model) return usage.main_model;
  std::optional<std::string> best;
  double best_cost = 0;
  for (const auto& [name, figures] : usage.model_usage.value_or(std::map<std::string, ModelUsage>{})) {
    if (!best || figures.cost_usd > best_cost) {
      best = name;
      best_cost = figures.cost_usd;
    }
  }
  return best;
}

}  // namespace

void record_side_usage(core::Core& core, const std::string& agent_id, const std::optional<std::string>& model,
                       const TurnUsage& usage) {
  const std::optional<std::string> stored = model ? model : reported_model(usage);
  const double cost = usage.cost_usd.value_or(usage.total_cost_usd.value_or(0.0));
  core.with_db([&](sqlite::Database& db) {
    (void)db.execute(
        "INSERT INTO usage_extra (agent_id, ts, model, input_tokens, output_tokens, cache_read_tokens, "
        "cache_write_tokens, cache_write_1h_tokens, cost_usd, source) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'side_question')",
        agent_id, now_unix_ms(), stored, usage.input_tokens, usage.output_tokens, usage.cache_read_tokens,
        usage.cache_write_tokens, usage.cache_write_1h_tokens, cost);
  });
}

namespace {

void side_answer_end(core::Core& core, const std::string& request_id, const std::optional<std::string>& error) {
  core::emit_event_json(core, core::events::side_answer,
                        Json{{"requestId", request_id},
                             {"done", true},
                             {"error", error ? Json(*error) : Json(nullptr)}});
}

// Writes the line and closes the input; false when the write failed or the limit passed.
rt::Task<std::optional<std::string>> write_side_input(UniqueFd pipe, std::string line, SideClock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor input(executor, pipe.release());
  asio::steady_timer timer(executor, deadline);
  auto done = co_await rt::race(asio::async_write(input, asio::buffer(line), asio::as_tuple(asio::use_awaitable)),
                                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (done.index() != 0) co_return std::string("The side question timed out");
  auto [ec, written] = std::get<0>(done);
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

struct SideRunResult {
  std::optional<std::string> error;
  bool timed_out = false;
  std::optional<TurnUsage> usage;
};

rt::Task<SideRunResult> read_side_answer(core::Core& core, const std::string& request_id, UniqueFd out,
                                         SideClock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  process::AsyncLineReader reader(executor, std::move(out));
  asio::steady_timer timer(executor, deadline);
  SideRunResult result;
  std::string pending;
  for (;;) {
    auto got = co_await rt::race(reader.next_line(), timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (got.index() == 1) {
      result.timed_out = true;
      result.error = "The side question timed out";
      break;
    }
    auto& raw = std::get<0>(got);
    if (!raw) break;
    std::string_view bytes = *raw;
    if (bytes.ends_with('\r')) bytes.remove_suffix(1);
    ParsedLine parsed = parse_cli_line(false, text::lossy_utf8(bytes));
    if (parsed.usage) {
      if (!result.usage) result.usage = TurnUsage{};
      merge_usage(*result.usage, *parsed.usage);
    }
    if (parsed.text_delta) {
      if (auto chunk = redact_stream_chunk(pending, *parsed.text_delta); chunk && !chunk->empty())
        side_answer_delta(core, request_id, *chunk);
    }
    if (parsed.finished) {
      result.error.reset();
      for (const auto& m : parsed.messages) {
        if (m.role == "system") {
          result.error = rt::redact_secrets(m.content);
          break;
        }
      }
    }
  }
  std::string rest = rt::redact_secrets(pending);
  if (!rest.empty()) side_answer_delta(core, request_id, rest);
  co_return result;
}

}  // namespace

rt::Task<void> side_question_run(core::CorePtr core, SideQuestionLaunch launch) {
  auto started = launch.command.spawn();
  if (!started) {
    side_answer_end(*core, launch.request_id, started.error());
    co_return;
  }
  process::Child child = std::move(*started);
  std::optional<std::string> error;
  {
    run::ChildProcessGuard guard = run::register_child_process(*core, "side:" + launch.request_id, child.pid());
    const auto deadline_of = [&] { return SideClock::now() + launch.limit; };
    if (!child.stdin_pipe()) {
      error = "No stdin";
    } else if (!child.stdout_pipe()) {
      error = "No stdout";
    } else {
      auto writing = write_side_input(std::move(child.stdin_pipe()), launch.input_line + "\n", deadline_of());
      error = co_await std::move(writing);
      if (!error) {
        auto reading = read_side_answer(*core, launch.request_id, std::move(child.stdout_pipe()), deadline_of());
        SideRunResult result = co_await std::move(reading);
        error = result.error;
        if (!result.timed_out && result.usage) record_side_usage(*core, launch.agent_id, launch.model, *result.usage);
      }
    }
    child.kill();
    auto waiting = process::async_wait(child);
    (void)co_await std::move(waiting);
  }
  if (launch.agent) co_await tell_refusals_after(core, *launch.agent, launch.thread_id, launch.workdir);
  side_answer_end(*core, launch.request_id, error);
}

}  // namespace pellakin::turn
