#include "engine/src/task_run/cloud_job.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>

#include "base/core/clock.hpp"
#include "base/process/async.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/cloud/cloud_claude_args.hpp"
#include "engine/src/goals/goal_text.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/turn/stream/line_reader.hpp"
#include "engine/src/turn/stream/line_record.hpp"
#include "engine/src/turn/launch/provider_children.hpp"
#include "engine/src/turn/stream/run_steps.hpp"
#include "engine/src/turn/stream/tool_steps.hpp"
#include "engine/src/turn/stream/turn_usage.hpp"
#include "engine/src/turn/stream/unsaved_messages.hpp"

namespace pellakin::task_run {
namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

constexpr auto cloud_exit_wait = std::chrono::seconds(30);
constexpr auto cloud_stderr_wait = std::chrono::seconds(5);

// The box agent's stream applied to the job's thread as a local turn's would be.
struct CloudStream {
  core::Core& core;
  const run::Task& task;
  turn::UnsavedMessages& unsaved;  // what the database refused, stored with the next one and at the end
  turn::TurnSteps steps;
  turn::StepTask step_task;
  turn::StepState run_steps;
  std::optional<turn::TurnUsage> usage;
  std::vector<turn::LineMessage> kept;  // the items of a failed turn, applied only if a result follows
  bool failed = false;
  bool result_seen = false;

  CloudStream(core::Core& c, const run::Task& t, turn::UnsavedMessages& u)
      : core(c), task(t), unsaved(u), steps(c, t, u), step_task{t.id, t.agent_id, t.thread_id, t.created_at} {}

  void post(const turn::LineMessage& m) {
    if (m.role == "tool") {
      steps.post(m.content, m.step, m.tool_use_id);
      return;
    }
    unsaved.store(core, task, m.role, m.content);
  }

  void apply(std::string_view line) {
    turn::ParsedLine parsed = turn::parse_cli_line(false, line);
    turn::record_subagent_steps(run_steps, core, step_task, parsed);
    if (parsed.usage) {
      if (!usage) usage = turn::TurnUsage{};
      turn::merge_usage(*usage, *parsed.usage);
    }
    std::vector<turn::LineMessage> items = std::move(parsed.messages);
    if (parsed.finished && parsed.failed) {
      kept.insert(kept.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
      items.clear();
      failed = true;
    } else if (parsed.finished) {
      failed = false;
      items.insert(items.begin(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
      kept.clear();
    }
    if (parsed.finished) result_seen = true;
    for (const auto& m : items) post(m);
    for (const auto& r : parsed.tool_results) steps.close(r.tool_use_id, r.is_error ? "failed" : "done");
  }

  void finish(std::string_view word) {
    steps.close_all(word);
    turn::finish_run_steps(run_steps, core, step_task, word);
  }

  void record_usage() {
    if (usage) unsaved.record_usage(core, task, *usage);
  }
};

enum class CloudEvent { line, stop, deadline };

struct CloudRead {
  CloudEvent kind = CloudEvent::line;
  turn::LineResult line;
};

rt::Task<CloudRead> read_line_event(turn::LineReader& reader) {
  CloudRead read;
  read.line = co_await reader.read_next_line();
  co_return read;
}

rt::Task<CloudRead> stop_event(core::OneShotReceiver<Json>& stop) {
  co_await stop.wait_ready();
  co_return CloudRead{CloudEvent::stop, {}};
}

rt::Task<CloudRead> deadline_event(SteadyClock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return CloudRead{CloudEvent::deadline, {}};
}

CloudRead picked(std::variant<CloudRead, CloudRead, CloudRead>&& raced) {
  return std::visit([](CloudRead& r) { return std::move(r); }, raced);
}

rt::Task<bool> exited_within(process::Child& child, SteadyClock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto exiting = process::async_exit_ready(child);
  auto timing = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto raced = co_await rt::race(std::move(exiting), std::move(timing));
  co_return raced.index() == 0 && std::get<0>(raced);
}

// Ends the child and reaps it; its status when it ended by itself.
rt::Task<std::optional<process::ExitStatus>> end_child(process::Child& child, bool kill_first) {
  if (kill_first) child.kill();
  if (!kill_first) {
    auto waiting = exited_within(child, cloud_exit_wait);
    if (!co_await std::move(waiting)) {
      child.kill();
      auto reaping = process::async_wait(child);
      (void)co_await std::move(reaping);
      co_return std::nullopt;
    }
  }
  auto reaping = process::async_wait(child);
  auto status = co_await std::move(reaping);
  if (!status || kill_first) co_return std::nullopt;
  co_return *status;
}

rt::Task<std::string> stderr_within(std::shared_ptr<turn::SharedStderr> capture, SteadyClock::duration limit) {
  if (!capture) co_return std::string();
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto reading = turn::shared_stderr_text(capture);
  auto timing = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto raced = co_await rt::race(std::move(reading), std::move(timing));
  if (raced.index() == 0) co_return std::get<0>(std::move(raced));
  co_return std::string();
}

rt::Task<void> write_prompt(process::Child& child, std::string prompt) {
  if (!child.stdin_pipe()) co_return;
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, child.stdin_pipe().release());
  boost::system::error_code ec;
  co_await asio::async_write(in, asio::buffer(prompt), asio::redirect_error(asio::use_awaitable, ec));
  // Closing it tells the agent the prompt is complete; a failed write is not the job's failure.
}

std::string thread_title(core::Core& core, std::optional<int64_t> thread_id) {
  if (!thread_id) return {};
  auto thread = chat::load_thread_locked(core, *thread_id);
  return thread ? thread->title : std::string();
}

// The agent's part of the job, from the box's creation to the commits in the worktree.
rt::Task<Result<std::string>> cloud_job_body(std::string prompt, std::string workspace, std::string branch,
                                             core::CorePtr core_ptr, const agent::Agent& agent, const run::Task& task,
                                             agent::AgentCloud cloud, cloud::CloudBackendPtr backend,
                                             cloud::CloudJobGuard& guard, core::OneShotReceiver<Json>& stop,
                                             turn::UnsavedMessages& unsaved) {
  core::Core& core = *core_ptr;
  const cloud::VeskelBackend& tool = *backend;
  cloud::BoxCreateSpec spec;
  spec.name = guard.job_id();
  spec.secrets = cloud.secrets;
  spec.metadata = {{"agent", agent.id},
                   {"thread", task.thread_id ? std::to_string(*task.thread_id) : std::string("0")},
                   {"pkdir", cloud::data_dir_digest(core.data_dir)}};
  spec.workdir = std::string(cloud::box_workdir);
  spec.delete_after_minutes = cloud.max_minutes + 10;
  const auto deadline = SteadyClock::now() + cloud.max_minutes * cloud::cloud_minute();

  auto creating = cloud::create_cloud_box(tool, spec);
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(created.error());
  const cloud::CloudBox box = *created;
  guard.set_box(box);
  if (stop.ready()) co_return std::string("cancelled");

  auto heading = cloud::git_in_worktree(tool, workspace, {"rev-parse", "HEAD"});
  auto head = co_await std::move(heading);
  if (!head) {
    if (head.error().starts_with("Cannot run git: ")) co_return std::unexpected(head.error());
    co_return fail("the job's worktree has no commit");
  }
  const std::string base = *head;

  cloud::SeedSpec seed{workspace, base, branch, std::nullopt};
  auto seeding = cloud::push_seed_bundle(tool, box, seed);
  if (auto seeded = co_await std::move(seeding); !seeded) co_return std::unexpected(seeded.error());
  if (stop.ready()) co_return std::string("cancelled");

  auto starting = cloud::cloud_box_ssh(tool, box, cloud::cloud_claude_args(agent.model), {});
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(started.error());
  process::Child child = std::move(*started);
  // Listed with the task's children, so a stop of the task ends the connection too.
  run::ChildProcessGuard child_guard = turn::register_turn_child(core, agent.id, task.thread_id, task.id, child.pid());
  {
    auto writing = write_prompt(child, prompt);
    co_await std::move(writing);
  }
  if (!child.stdout_pipe()) co_return fail("the box gave no output");
  auto errors = turn::start_shared_stderr_capture(std::move(child.stderr_pipe()));
  turn::LineReader reader(asio::posix::stream_descriptor(co_await asio::this_coro::executor,
                                                          child.stdout_pipe().release()));

  CloudStream stream(core, task, unsaved);
  for (;;) {
    auto line_branch = read_line_event(reader);
    auto stop_branch = stop_event(stop);
    auto deadline_branch = deadline_event(deadline);
    auto raced = rt::race(std::move(line_branch), std::move(stop_branch), std::move(deadline_branch));
    CloudRead ev = picked(co_await std::move(raced));
    if (ev.kind == CloudEvent::stop) {
      stream.record_usage();
      stream.finish("cancelled");
      auto ending = end_child(child, true);
      (void)co_await std::move(ending);
      co_return std::string("cancelled");
    }
    if (ev.kind == CloudEvent::deadline) {
      stream.record_usage();
      stream.finish("failed");
      auto ending = end_child(child, true);
      (void)co_await std::move(ending);
      co_return failf("it ran past its {} min (Agent > Cloud) and was stopped", cloud.max_minutes);
    }
    if (std::holds_alternative<turn::LineTooLong>(ev.line)) continue;
    auto* text_line = std::get_if<std::string>(&ev.line);
    if (!text_line) break;  // the end of the output, or a read error
    std::string decoded = text::lossy_utf8(*text_line);
    std::string_view view = decoded;
    if (view.ends_with("\r")) view.remove_suffix(1);
    stream.apply(view);
  }
  stream.record_usage();
  if (stop.ready()) {
    // The stop ended the connection before its signal won the race.
    stream.finish("cancelled");
    auto ending = end_child(child, true);
    (void)co_await std::move(ending);
    co_return std::string("cancelled");
  }

  auto ending = end_child(child, false);
  auto exit = co_await std::move(ending);
  child_guard.end();
  auto reading = stderr_within(errors, cloud_stderr_wait);
  const std::string error_output = co_await std::move(reading);
  const bool exited_well = exit && exit->success();

  if (stream.result_seen && !stream.failed && exited_well) {
    stream.finish("done");
    std::string title = thread_title(core, task.thread_id);
    if (text::trim(title).empty()) title = "Cloud job";
    auto committing = cloud::commit_job_changes(tool, box, title + " (cloud job)");
    if (auto committed = co_await std::move(committing); !committed) co_return std::unexpected(committed.error());
    auto fetching = cloud::fetch_box_results(tool, box, base, branch, workspace);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(fetched.error());
    const std::string note = *fetched == base
                                 ? std::string("The cloud job made no commits.")
                                 : fmt::format("The cloud job's commits are in this worktree (HEAD {}).",
                                               fetched->substr(0, 12));
    unsaved.store(core, task, "system", note);
    co_return std::string("done");
  }
  stream.finish("failed");
  for (const auto& m : stream.kept) stream.post(m);
  const std::string trimmed(text::trim(error_output));
  if (trimmed.empty()) co_return fail("claude in the box did not finish its turn");
  co_return failf("claude in the box: {}", goals::keep_last_chars(trimmed, 2000));
}

}  // namespace

rt::Task<Result<std::string>> run_cloud_job(std::string prompt, std::string workspace, std::string branch,
                                            core::CorePtr core, const agent::Agent& agent, const run::Task& task,
                                            agent::AgentCloud cloud, cloud::CloudBackendPtr backend,
                                            cloud::CloudJobGuard& guard, core::OneShotReceiver<Json>& stop) {
  // Its races write the job's state: the whole job runs on one strand.
  turn::UnsavedMessages unsaved;
  core::CorePtr keep = core;
  auto body = cloud_job_body(std::move(prompt), std::move(workspace), std::move(branch), std::move(core), agent, task,
                             std::move(cloud), std::move(backend), guard, stop, unsaved);
  Result<std::string> outcome = co_await rt::on_strand(std::move(body));
  // The job is not over before its answer and usage are stored.
  auto storing = turn::store_unsaved_messages(*keep, task, unsaved);
  co_await std::move(storing);
  co_return outcome;
}

rt::Task<std::string> run_cloud_task(core::CorePtr core, agent::Agent agent, run::Task task, std::string prompt,
                                     core::OneShotReceiver<Json>& stop) {
  auto refuse = [&](std::string_view reason) {
    cloud::post_cloud_failure(*core, agent.id, task.thread_id, reason);
    return std::string("failed");
  };
  const agent::AgentCloud cloud = agent.cloud;
  if (agent.computer.enabled) co_return refuse(cloud::cloud_needs_no_computer);
  const bool has_key = std::any_of(cloud.secrets.begin(), cloud.secrets.end(), [](const std::string& s) {
    return s == "ANTHROPIC_API_KEY" || s == "CLAUDE_CODE_OAUTH_TOKEN";
  });
  if (!cloud.key_consent || !has_key) co_return refuse(cloud::cloud_needs_key);
  if (!task.thread_id) co_return refuse("a cloud job needs its own thread");
  auto thread = chat::load_thread_locked(*core, *task.thread_id);
  if (!thread) co_return refuse("its thread is gone");
  std::error_code ec;
  if (thread->workspace_state != "ready" || !thread->branch || !thread->worktree_path ||
      !std::filesystem::is_directory(*thread->worktree_path, ec)) {
    co_return refuse("its worktree is not ready");
  }
  auto backend = cloud::find_veskel(*core, cloud.provider);
  if (!backend) co_return refuse(backend.error());

  const std::string job_id = cloud::make_cloud_job_id(*task.thread_id);
  std::optional<std::string> limit_refusal;
  {
    auto locked = cloud::lock_cloud_jobs();
    const std::size_t live = cloud::count_live_cloud_jobs(locked.jobs, core->data_dir, agent.id);
    if (live >= cloud.max_boxes) {
      limit_refusal = fmt::format("this bot already has {} cloud boxes (at most {}, Agent > Cloud)", live, cloud.max_boxes);
    } else {
      cloud::LiveCloudJob entry{core->data_dir, agent.id, std::nullopt, *task.thread_id, now_unix_ms(), false};
      (void)cloud::register_live_cloud_job(locked.jobs, job_id, std::move(entry));
    }
  }
  if (limit_refusal) co_return refuse(*limit_refusal);

  cloud::CloudJobGuard guard(job_id, *backend);
  chat::post_agent_message(*core, agent.id, task.thread_id, "system",
                           fmt::format("Running in a cloud box ({}): {}", cloud::backend_name(**backend), job_id));
  Result<std::string> outcome;
  {
    auto running = run_cloud_job(prompt, *thread->worktree_path, *thread->branch, core, agent, task, cloud, *backend,
                                 guard, stop);
    outcome = co_await std::move(running);
  }

  bool deleted_by_kill_all = false;
  {
    auto locked = cloud::lock_cloud_jobs();
    if (auto it = locked.jobs.find(job_id); it != locked.jobs.end()) deleted_by_kill_all = it->second.deleted_by_kill_all;
  }
  guard.disarm();
  std::optional<std::string> delete_error;
  if (guard.box()) {
    auto deleting = cloud::delete_cloud_box(**backend, *guard.box());
    if (auto deleted = co_await std::move(deleting); !deleted) delete_error = deleted.error();
  }
  {
    auto locked = cloud::lock_cloud_jobs();
    locked.jobs.erase(job_id);
  }
  std::string status;
  if (!outcome) {
    cloud::post_cloud_failure(*core, agent.id, task.thread_id,
                              deleted_by_kill_all ? std::string(cloud::cloud_deleted_by_kill_all) : outcome.error());
    status = "failed";
  } else {
    status = *outcome;
  }
  if (delete_error) {
    chat::post_agent_message(*core, agent.id, task.thread_id, "system",
                             fmt::format("The cloud box {} could not be deleted ({}); it deletes itself within {} min",
                                         job_id, *delete_error, cloud.max_minutes + 10));
  }
  co_return status;
}

}  // namespace pellakin::task_run
