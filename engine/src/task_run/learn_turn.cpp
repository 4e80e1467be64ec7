#include "engine/src/task_run/learn_turn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>

#include "base/core/clock.hpp"
#include "base/process/async.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/core/runner_mode.hpp"
#include "engine/src/core/trace_log.hpp"
#include "engine/src/core/load_settings.hpp"
#include "engine/src/pipeline/prompt_headline.hpp"
#include "engine/src/pipeline/run_learnings.hpp"
#include "engine/src/pipeline/run_queries.hpp"
#include "engine/src/pipeline/steer.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/run/child_guard.hpp"
#include "engine/src/run/end_steps.hpp"
#include "engine/src/run/learn_context.hpp"
#include "engine/src/run/learn_report_folders.hpp"
#include "engine/src/run/run_cost.hpp"
#include "engine/src/run/task_event.hpp"
#include "engine/src/run/unsaved_end.hpp"
#include "engine/src/task_run/budget_gate.hpp"
#include "engine/src/task_run/start_checks.hpp"
#include "engine/src/turn/claude/claude_credentials.hpp"
#include "engine/src/turn/claude/hook_settings.hpp"
#include "engine/src/turn/launch/integration_session.hpp"
#include "engine/src/turn/launch/launch.hpp"
#include "engine/src/turn/stream/line_record.hpp"
#include "engine/src/turn/launch/mcp_session.hpp"
#include "engine/src/turn/stream/plan_windows.hpp"
#include "engine/src/turn/turn_prep.hpp"
#include "engine/src/turn/launch/run_mcp_config.hpp"
#include "engine/src/turn/stream/turn_usage.hpp"
#include "engine/src/workspace/repo_map_turn.hpp"

namespace pellakin::task_run {
namespace asio = boost::asio;

namespace {

std::atomic<int64_t> learn_limit_ms{120'000};

enum class LearnEventKind { line, end, timer, stop };
struct LearnEvent {
  LearnEventKind kind = LearnEventKind::end;
  std::string line;
};

rt::Task<LearnEvent> learn_next_line(process::AsyncLineReader& reader) {
  auto line = co_await reader.next_line();
  if (!line) co_return LearnEvent{LearnEventKind::end, {}};
  co_return LearnEvent{LearnEventKind::line, std::move(*line)};
}

rt::Task<LearnEvent> learn_deadline(asio::steady_timer& timer) {
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return LearnEvent{LearnEventKind::timer, {}};
}

rt::Task<LearnEvent> learn_stopped(turn::CancelSignal& stop) {
  co_await stop.wait_ready();
  co_return LearnEvent{LearnEventKind::stop, {}};
}

bool ends_with_tool_use(const Json& v) {
  return v.is_object() && v.contains("type") && v["type"].is_string() &&
         v["type"].get<std::string>().ends_with("tool_use");
}

// Tool use of any kind: a learn turn has no tools, so an answer after one is not its own.
bool line_uses_tools(const turn::ParsedLine& parsed, const Json& raw) {
  if (!parsed.tool_activity.empty() || !parsed.tool_results.empty()) return true;
  if (!raw.is_object()) return false;
  const std::string type = raw.value("type", "");
  if (type == "stream_event") {
    auto p = Json::json_pointer("/event/content_block");
    return raw.contains(p) && ends_with_tool_use(raw[p]);
  }
  if (type == "assistant") {
    auto p = Json::json_pointer("/message/content");
    if (!raw.contains(p) || !raw[p].is_array()) return false;
    for (const auto& block : raw[p])
      if (ends_with_tool_use(block)) return true;
  }
  return false;
}

struct LearnRead {
  bool result_seen = false;
  std::optional<std::string> result_text;
  bool activity = false;
  bool cancelled = false;
  std::optional<turn::TurnUsage> usage;
};

void learn_read_line(core::Core& core, std::string_view bytes, LearnRead& read) {
  if (bytes.ends_with('\r')) bytes.remove_suffix(1);
  const std::string text = text::lossy_utf8(bytes);
  turn::ParsedLine parsed = turn::parse_cli_line(false, text);
  if (!parsed.rate_windows.empty()) turn::store_plan_windows(core, parsed.rate_windows);
  if (parsed.usage) {
    if (!read.usage) read.usage = turn::TurnUsage{};
    turn::merge_usage(*read.usage, *parsed.usage);
  }
  auto raw = json::parse(text);
  const Json value = raw ? *raw : Json();
  if (line_uses_tools(parsed, value)) read.activity = true;
  if (value.is_object() && value.value("type", "") == "result") {
    read.result_seen = true;
    const bool ok = value.value("subtype", "") == "success" &&
                    !(value.contains("is_error") && value["is_error"].is_boolean() && value["is_error"].get<bool>());
    if (ok && value.contains("result") && value["result"].is_string()) read.result_text = value["result"].get<std::string>();
    else read.result_text.reset();
  }
}

// The launch and the reading of the answer; none when nothing usable came back.
rt::Task<std::optional<std::string>> ask_learn_question(core::CorePtr core, const agent::Agent& learn_agent,
                                                        const run::Task& task, const run::LearnContext& context,
                                                        turn::CancelSignal& stop, LearnRead& read) {
  // The integrations' secrets and the provider turn's start checks; a refusal is not posted.
  auto opening = turn::integration_session(core, learn_agent);
  auto session = co_await std::move(opening);
  if (!session) co_return std::nullopt;
  if (turn::coding_wall_refusal(*core, learn_agent) || turn::dev_folder_refusal(*core, learn_agent)) co_return std::nullopt;

  auto settings = core::load_settings(*core);
  if (!settings) co_return std::nullopt;
  turn::EngineEntryInput entry_input;
  entry_input.task = task.id;
  auto entry = turn::engine_mcp_server_entry(*core, learn_agent, entry_input);
  auto config = turn::finish_run_mcp_config(
      *core, turn::mcp_servers_config(*core, learn_agent, entry, task.id, turn::run_mcp_token_of(*core, task.id)),
      false, entry);
  if (!config) {
    if (entry) turn::forget_bridge_token(*core, entry->token);
    co_return std::nullopt;
  }
  turn::RunMcpConfig mcp = std::move(*config);
  struct LearnMcpEnd {
    core::Core& core;
    std::optional<std::filesystem::path> path;
    std::optional<std::string> token;
    ~LearnMcpEnd() {
      std::error_code ec;
      if (path) std::filesystem::remove(*path, ec);
      if (token) turn::forget_bridge_token(core, *token);
    }
  } mcp_end{*core, mcp.mcp_temp_file, mcp.bridge_token};
  mcp.settings_path = turn::write_no_tools_hook_settings(*core);
  if (!mcp.settings_path) co_return std::nullopt;
  if (entry) turn::allow_followup_tools(mcp);

  std::string map_folder = learn_agent.workspace;
  auto mapping = workspace::repo_map_for_turn(std::move(map_folder), learn_agent.coding.enabled && learn_agent.coding.repo_map);
  const auto repo_map = co_await std::move(mapping);
  const auto wall = approvals::coding_wall_verdict(*core, learn_agent, false);
  if (turn::engine_renews_claude_sign_in(wall)) {
    auto renewing = turn::refresh_claude_credentials(turn::claude_sign_in(core->claude_program, core->child_path.snapshot()),
                                                     turn::claude_check_threshold_ms);
    (void)co_await std::move(renewing);
  }

  turn::LaunchInput launch;
  launch.agent = &learn_agent;
  launch.input.prompt = task.prompt;
  launch.telemetry_off = settings->telemetry_off;
  launch.mcp = &mcp;
  launch.turn.effort = "low";
  launch.cache_ttl = context.cache_ttl;
  launch.repo_map = repo_map.has_value();
  launch.verdict = turn::sandbox_verdict(wall);
  launch.runner = core::runner_mode(*core);
  auto prepared = turn::launch_provider_cli(*core, launch);
  if (!prepared) co_return std::nullopt;
  process::Command command = std::move(prepared->command);
  command.arg("--fork-session");
  command.env("PELLAKIN_NO_TOOLS", "1");
  for (const auto& [name, value] : session->env) command.env(name, value);
  command.std_err(process::Stdio::null);
  if (stop.ready()) {
    read.cancelled = true;
    co_return std::nullopt;
  }
  auto spawned = command.spawn();
  if (!spawned) co_return std::nullopt;
  process::Child child = std::move(*spawned);
  auto guard = run::register_agent_program(*core, task.agent_id, task.thread_id, task.id, child.pid());
  if (!child.stdin_pipe() || !child.stdout_pipe()) {
    child.kill();
    co_return std::nullopt;
  }

  auto executor = co_await asio::this_coro::executor;
  bool written = false;
  {
    asio::posix::stream_descriptor input(executor, child.stdin_pipe().release());
    std::string line = pipeline::steer_message_json(task.prompt, {});
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    boost::system::error_code ec;
    co_await asio::async_write(input, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    written = !ec;
    input.close(ec);
  }
  if (written) {
    process::AsyncLineReader reader(executor, std::move(child.stdout_pipe()));
    asio::steady_timer timer(executor, std::chrono::milliseconds(learn_limit_ms.load()));
    for (;;) {
      auto next = learn_next_line(reader);
      auto deadline = learn_deadline(timer);
      auto stopped = learn_stopped(stop);
      auto raced = rt::race(std::move(next), std::move(deadline), std::move(stopped));
      auto won = co_await std::move(raced);
      LearnEvent event = std::visit([](LearnEvent& e) { return std::move(e); }, won);
      if (event.kind == LearnEventKind::line) {
        learn_read_line(*core, event.line, read);
        continue;
      }
      if (event.kind == LearnEventKind::stop) read.cancelled = true;
      break;
    }
  }
  // No learn child outlives its turn.
  child.kill();
  {
    auto reaped = process::async_wait(child);
    (void)co_await std::move(reaped);
  }
  guard.disarm();
  guard.end();
  if (!written || !read.result_seen || read.activity || read.cancelled || !read.result_text) co_return std::nullopt;
  co_return rt::redact_secrets(*read.result_text);
}

// What a learn turn's end writes once its question is answered.
struct LearnEnd {
  std::optional<turn::TurnUsage> usage;
  std::string status;
  run::TurnStats stats;
  std::string run_id;
  std::optional<std::string> answer;  // the learning, for a done turn
};

// Its cost row, the learning and the final status in one commit, so that a refused commit may
// simply go again (a refused cost row or status refuses it; another statement that fails inside is
// left out, as the run's own end does).
sqlite::Result<std::optional<run::Task>> commit_learn_end(sqlite::Database& db, const run::Task& task, const LearnEnd& end) {
  auto tx = sqlite::Transaction::immediate(db);
  if (!tx) return std::unexpected(tx.error());
  if (auto cost = run::record_run_cost(db, task, end.status, end.stats); !cost) return std::unexpected(cost.error());
  (void)db.execute("DELETE FROM budget_reservations WHERE task_id = ?1", task.id);
  if (end.status == "done") pipeline::add_run_learning(db, end.run_id, *end.answer, now_unix_ms(), task.id);
  auto ended = run::set_task_status(db, task.id, end.status);
  if (!ended) return ended;
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return ended;
}

// The end as the database takes it: a refusal (another program holding the write lock, a full
// disk) would leave the task running and lose its usage and learning, so each part is written
// again every 2 s until it goes, and said so on standard error. The task as it ended, if it is
// still there.
rt::Task<std::optional<run::Task>> write_learn_end(core::Core& core, const run::Task& task, const LearnEnd& end) {
  bool usage_written = !end.usage;
  std::optional<run::Task> ended;
  run::EndSave save = [&]() -> std::optional<std::string> {
    if (!usage_written) {
      if (auto recorded = turn::record_turn_usage(core, task, *end.usage); !recorded) return recorded.error();
      usage_written = true;
    }
    auto committed = core.with_db([&](sqlite::Database& db) { return commit_learn_end(db, task, end); });
    if (!committed) return committed.error().message;
    ended = std::move(*committed);
    return std::nullopt;
  };
  auto saving = run::retry_until_saved(task.id, std::move(save));
  (void)co_await std::move(saving);
  co_return ended;
}

}  // namespace

// test seam
void set_learn_time_limit(std::chrono::milliseconds limit) { learn_limit_ms.store(limit.count()); }

void drop_learn_turn(core::Core& core, const run::Task& task, std::string_view reason) {
  core::write_trace_line(core, "learn.drop", task.agent_id, fmt::format("task {}: {}", task.id, reason));
  auto cancelled = core.with_db([&](sqlite::Database& db) -> std::optional<run::Task> {
    auto t = run::set_task_status(db, task.id, "cancelled");
    if (!t || !*t) return std::nullopt;
    return std::move(**t);
  });
  if (cancelled) run::emit_task_event(core, *cancelled);
  run::mark_agent_idle(core, task.agent_id, task.id);
  run::drop_hold_task(core, task.id);
  run::release_waiting_task(core, task.id);
  run::forget_task_state(core, task.id);
  run::delete_budget_reservation(core, task.id);
}

rt::Task<void> learn_turn(core::CorePtr core, agent::Agent agent, run::Task task) {
  const std::string dir = core->data_dir.string();
  auto context = run::take_learn_context(dir, task.id);
  if (!context) {
    drop_learn_turn(*core, task, "not known here (the engine restarted)");
    co_return;
  }
  const int64_t ttl = static_cast<int64_t>(pipeline::cache_ttl_ms(context->cache_ttl));
  const int64_t now = now_unix_ms();
  const int64_t age = now > context->last_cache_ms ? now - context->last_cache_ms : 0;
  if (age >= ttl - 120'000) {
    drop_learn_turn(*core, task, "the cache of its run is no longer warm");
    co_return;
  }
  if (!agent.session_id || *agent.session_id != context->session_id) {
    drop_learn_turn(*core, task, "the chat is in another conversation now");
    co_return;
  }
  auto moved_on = core->with_db([&](sqlite::Database& db) {
    return db.query_value<int64_t>(
        "SELECT EXISTS(SELECT 1 FROM tasks WHERE agent_id = ?1 AND thread_id IS ?2\n"
        "                   AND id > ?3 AND id != ?4 AND status != 'queued')",
        task.agent_id, task.thread_id, context->run_task_id, task.id);
  });
  if (!moved_on || !*moved_on || **moved_on != 0) {
    drop_learn_turn(*core, task, "another turn of the chat ran first");
    co_return;
  }
  if (run_budget_gate(core, agent, task) != GateAnswer::go) {
    run::mark_agent_idle(*core, agent.id, task.id);
    co_return;
  }

  auto stop = enter_live_run(*core, task.id, agent);
  set_agent_running(*core, agent.id);
  run::set_learn_turn_running(dir, task.id, true);
  core::write_trace_line(*core, "task.start", agent.id,
                         fmt::format("task {} (learn turn of run {})", task.id, context->run_id));
  auto variant = turn::computer_task_variant(*core, agent, task.id);
  agent::Agent learn_agent = variant ? std::move(*variant) : agent;
  learn_agent.model = context->model;

  LearnRead read;
  std::optional<std::string> answer;
  {
    auto asking = ask_learn_question(core, learn_agent, task, *context, stop, read);
    answer = co_await std::move(asking);
  }

  const bool fired = stop.ready();
  auto entry = run::take_live_run(*core, task.id);
  const bool stopped = read.cancelled || fired || !entry || !entry->signal;
  entry.reset();
  run::set_learn_turn_running(dir, task.id, false);
  LearnEnd end;
  end.usage = read.usage;
  end.status = stopped ? "cancelled" : (answer && !answer->empty() ? "done" : "failed");
  end.stats.cache_ttl = context->cache_ttl;
  end.run_id = context->run_id;
  end.answer = answer;
  const std::string& status = end.status;
  run::mark_agent_idle(*core, agent.id, task.id);
  auto writing = write_learn_end(*core, task, end);
  auto ended = co_await std::move(writing);
  if (ended) run::emit_task_event(*core, *ended);
  core::write_trace_line(*core, "task.end", agent.id, fmt::format("task {} {} (learn turn)", task.id, status));
  (void)run::take_run_inbox(*core, task.id);
  run::drop_hold_task(*core, task.id);
  run::release_waiting_task(*core, task.id);
  run::forget_task_state(*core, task.id);
  run::delete_budget_reservation(*core, task.id);
}

void queue_learn_followup(core::Core& core, const agent::Agent& agent, const run::Task& task,
                          const run::TurnStats& stats) {
  if (task.source == "learn" || agent.provider != "claude") return;
  const std::string dir = core.data_dir.string();
  if (!run::learn_reports_wanted(dir)) return;
  auto question = run::take_run_learn_prompt(dir, task.id);
  if (!question || text::trim(question->prompt).empty()) return;
  auto remote = core.with_db([&](sqlite::Database& db) { return pipeline::connector_remote_of_agent(db, agent.id); });
  if (!remote || pipeline::cache_ttl_ms(stats.cache_ttl) == 0) return;
  // The session the run left, which the learn turn forks.
  auto session = core.with_db([&](sqlite::Database& db) -> std::optional<std::string> {
    auto v = task.thread_id
                 ? db.query_value<std::string>("SELECT session_id FROM threads WHERE id = ?1", *task.thread_id)
                 : db.query_value<std::string>("SELECT session_id FROM agents WHERE id = ?1", agent.id);
    if (!v || !*v) return std::nullopt;
    return **v;
  });
  if (!session) return;
  auto queued = core.with_db([&](sqlite::Database& db) -> std::optional<run::Task> {
    auto t = run::insert_task(db, agent.id, question->prompt, std::nullopt, task.thread_id, std::string("learn"), false);
    if (!t) return std::nullopt;
    (void)db.execute(
        "UPDATE tasks SET queue_order = COALESCE((SELECT MIN(queue_order) - 1 FROM tasks WHERE agent_id = ?1 AND "
        "status = 'queued' AND id != ?2), 0) WHERE id = ?2",
        agent.id, t->id);
    return std::move(*t);
  });
  if (!queued) return;
  run::put_learn_context(dir, queued->id,
                         run::LearnContext{question->run_id, *session, agent.model, stats.cache_ttl, task.id,
                                           stats.last_request_ms.value_or(now_unix_ms())});
  run::emit_task_event(core, *queued);
  core::wake_agent_loop(core, agent.id);
}

}  // namespace pellakin::task_run
