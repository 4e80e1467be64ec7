#include "engine/src/workspace/deploy_request.hpp"

#include <signal.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/fs/files.hpp"
#include "base/process/async.hpp"
#include "base/process/process.hpp"
#include "base/text/split.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/rt/sleep.hpp"
#include "engine/src/sandbox/deploy.hpp"
#include "engine/src/sandbox/deploy_rules.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/sandbox/ssh_agent.hpp"
#include "engine/src/workspace/deploy_outcomes.hpp"

namespace pellakin::workspace {

namespace {

namespace asio = boost::asio;

constexpr std::string_view deploy_no_command =
    "deploy: refused\nNo deploy command is stored on this computer for this project: its owner deploys it. Do not "
    "look for another way to deploy. Report what you pushed and that it waits for the owner's deploy.";
constexpr std::string_view deploy_changed =
    "deploy: refused\nThe deploy command of this computer was changed while this run was going: a run started before "
    "the change is not let through. Do not retry in this run. Report what you pushed and that it waits for the next "
    "run or the owner's deploy.";
constexpr std::string_view deploy_bad_variable =
    "deploy: refused\nThe stored deploy command sets a variable that changes which program or library it loads "
    "(PATH, HOME, DYLD_\u2026): the owner must remove it. Report what you pushed and that it waits for the owner's "
    "deploy.";
constexpr std::string_view deploy_unsafe_place =
    "deploy: refused\nThe stored deploy command is kept where a run could change it (a project folder, a temporary "
    "or cache folder, or directly under the home folder): the owner must keep it in a folder of its own elsewhere. "
    "Report what you pushed and that it waits for the owner's deploy.";
constexpr std::string_view deploy_places_unread =
    "deploy: refused\n{} when this run started, so nothing tells whether a run could have changed the stored deploy "
    "command. Do not retry in this run. Report what you pushed and that it waits for the next run or the owner's "
    "deploy.";
constexpr std::string_view deploy_nothing_pushed =
    "deploy: refused\nNothing was pushed in this run. Push first (git push origin HEAD:{}), then ask again.";
constexpr std::string_view deploy_busy =
    "deploy: busy\nAnother deploy is running on this computer. Ask again in a minute.";
constexpr std::string_view deploy_running =
    "deploy: running\nCommit {}, started {} s ago; a deploy takes 5 to 15 minutes. Ask again the same way until it "
    "says done. Do not start anything else for it.";
constexpr std::string_view deploy_no_cache =
    "deploy: failed\nThe engine could not make its cache folder for the deploy command. Do not retry: report it to "
    "the owner.";
constexpr std::string_view deploy_no_start =
    "deploy: failed\nThe stored deploy command could not be started ({}). Do not retry: report it to the owner.";
constexpr std::string_view deploy_timed_out =
    "deploy: done, timed out\nexit: none (ended after {} minutes)\nThe deploy did not finish. Do not retry: report it "
    "to the owner.";
constexpr std::string_view deploy_wait_failed = "deploy: failed\nexit: unknown\nDo not retry: report it to the owner.";
constexpr std::string_view deploy_green = "deploy: done, green\nexit: 0";
constexpr std::string_view deploy_red =
    "deploy: done, red\nexit: {}\nThe deploy did not go through. Do not retry and do not push a fix to try again: "
    "report it to the owner with the lines below.";

constexpr std::string_view deploy_search_path = "/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin";
constexpr std::size_t deploy_output_keep = 65536;
constexpr std::size_t deploy_tail_lines = 40;
constexpr std::size_t deploy_tail_chars = 300;
constexpr auto deploy_pump_wait = std::chrono::seconds(5);
// The group of a timed-out program gets this long after SIGTERM before SIGKILL.
constexpr auto deploy_term_grace = std::chrono::seconds(5);

struct DeployOutputBuffer {
  std::mutex lock;
  std::string bytes;
};

struct DeployRun {
  sandbox::DeployConfig config;
  std::string data_dir;
  std::string log_path;
  std::string commit;
  std::shared_ptr<DeployJob> job;
  std::optional<DeploySlotPermit> permit;
  int64_t task_id = 0;
  std::chrono::milliseconds run_limit{0};
};

// Reads one pipe into the shared buffer until its end; `ended` is set when it stops.
rt::Task<void> deploy_output_pump(std::shared_ptr<asio::posix::stream_descriptor> pipe,
                                  std::shared_ptr<DeployOutputBuffer> buffer, rt::StopSignalPtr ended) {
  std::array<char, 8192> chunk;
  while (true) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      std::lock_guard hold(buffer->lock);
      buffer->bytes.append(chunk.data(), n);
      if (buffer->bytes.size() > deploy_output_keep) buffer->bytes.erase(0, buffer->bytes.size() - deploy_output_keep);
    }
    if (ec || n == 0) break;
  }
  ended->set();
}

process::Command deploy_command_for(const DeployRun& run, const std::string& cache) {
  process::Command command(run.config.command.front());
  command.args(std::vector<std::string>(run.config.command.begin() + 1, run.config.command.end()));
  command.env_clear();
  std::vector<std::string> kept{"HOME", "USER", "LOGNAME", "TMPDIR", "LANG"};
  if (sandbox::gets_ssh_agent(sandbox::SshAgentUser::owner)) kept.emplace_back(sandbox::kSshAgentVariable);
  for (const auto& name : kept) {
    if (const char* value = std::getenv(name.c_str())) command.env(name, value);
  }
  command.env("PATH", std::string(deploy_search_path));
  command.env("XDG_CACHE_HOME", cache).env("DEPLOY_CACHE_DIR", cache).cwd(cache);
  for (const auto& [name, value] : run.config.env) command.env(name, value);
  command.std_in(process::Stdio::null).std_out(process::Stdio::pipe).std_err(process::Stdio::pipe);
  command.new_process_group(true).die_with_parent();
  return command;
}

// Runs the program; the answer text, without its output tail when it never ran.
rt::Task<std::string> run_deploy_program(DeployRun& run, DeployOutputBuffer& into) {
  std::string cache = sandbox::join_path(run.data_dir, "deploy-cache");
  std::error_code ec;
  std::filesystem::create_directories(cache, ec);
  if (ec || !std::filesystem::is_directory(cache, ec)) co_return std::string(deploy_no_cache);
  auto spawned = deploy_command_for(run, cache).spawn();
  if (!spawned) co_return fmt::format(fmt::runtime(deploy_no_start), spawned.error());
  process::Child& child = *spawned;

  auto shared_buffer = std::make_shared<DeployOutputBuffer>();
  std::vector<rt::StopSignalPtr> pumps_ended;
  for (UniqueFd* fd : {&child.stdout_pipe(), &child.stderr_pipe()}) {
    auto pipe = std::make_shared<asio::posix::stream_descriptor>(rt::executor(), fd->release());
    auto ended = rt::StopSignal::create();
    pumps_ended.push_back(ended);
    rt::spawn(deploy_output_pump(pipe, shared_buffer, ended));
  }

  bool timed_out = false;
  auto ending = rt::race(process::async_exit_ready(child), rt::sleep_for(run.run_limit));
  auto ended = co_await std::move(ending);
  if (ended.index() == 1) {
    timed_out = true;
    const pid_t group = child.pgid();
    if (group >= 2) ::kill(-group, SIGTERM);
    // The leader stays unreaped until the group is killed, so its id cannot be reused meanwhile.
    auto grace = rt::sleep_for(deploy_term_grace);
    co_await std::move(grace);
    child.kill();
  }
  auto status = child.wait();

  const auto pump_deadline = DeployClock::now() + deploy_pump_wait;
  for (const auto& pump : pumps_ended) {
    auto left = pump_deadline - DeployClock::now();
    if (left <= DeployClock::duration::zero()) break;
    auto waiting = rt::race(pump->wait(), rt::sleep_for(left));
    co_await std::move(waiting);
  }
  {
    std::lock_guard hold(shared_buffer->lock);
    std::lock_guard into_hold(into.lock);
    into.bytes = shared_buffer->bytes;
  }

  std::string verdict;
  if (timed_out) {
    verdict = fmt::format(fmt::runtime(deploy_timed_out),
                          std::chrono::duration_cast<std::chrono::minutes>(run.run_limit).count());
  } else if (!status) {
    verdict = std::string(deploy_wait_failed);
  } else if (status->signal != 0) {
    verdict = fmt::format(fmt::runtime(deploy_red), "none (ended by a signal)");
  } else if (status->code == 0) {
    verdict = std::string(deploy_green);
  } else {
    verdict = fmt::format(fmt::runtime(deploy_red), status->code);
  }
  std::lock_guard hold(into.lock);
  co_return fmt::format("{}\nlast lines of its output:\n{}", verdict, deploy_output_tail(into.bytes));
}

rt::Task<void> deploy_runner(std::shared_ptr<DeployRun> run) {
  // Values long enough to be told apart from ordinary words stay out of every tail and log.
  std::vector<std::string> secrets;
  for (const auto& [name, value] : run->config.env)
    if (value.size() >= 4) secrets.push_back(value);
  rt::push_secret_values(secrets);

  DeployOutputBuffer output;
  auto running = run_deploy_program(*run, output);
  std::string answer = co_await std::move(running);

  // A log that cannot be written only goes without this entry.
  (void)fs::append_file(run->log_path,
                        rt::redact_secrets(fmt::format("task {} commit {}\n{}\n\n", run->task_id, run->commit, answer)),
                        0666);
  bool report_wanted = false;
  rt::StopSignalPtr waiters;
  {
    std::lock_guard hold(run->job->lock);
    report_wanted = run->job->end_report_wanted;
    run->job->phase = DeployPhase{DeployPhase::Kind::done, run->commit, {}, answer, secrets};
    run->job->delivered = false;
    waiters = std::exchange(run->job->changed, rt::StopSignal::create());
  }
  if (report_wanted) {
    std::optional<std::string> name;
    {
      std::lock_guard hold(run->job->name_lock);
      name = run->job->project_name;
    }
    report_deploy_end(run->data_dir, run->task_id, name.value_or(""), answer, run->commit);
    remove_deploy_job(run->data_dir, run->task_id);
  }
  waiters->set();
  run->permit.reset();
}

std::optional<std::string> last_path_component(const std::string& path) {
  std::string_view name = sandbox::last_component(path);
  if (name.empty() || name == "/") return std::nullopt;
  return text::lossy_utf8(name);
}

// Waits for the job to be done, at most until the request's deadline.
rt::Task<std::string> wait_for_deploy(std::shared_ptr<DeployJob> job, std::chrono::milliseconds limit) {
  const auto deadline = DeployClock::now() + limit;
  while (true) {
    rt::StopSignalPtr changed;
    std::string running_commit;
    DeployClock::time_point started;
    std::optional<std::string> answer;
    {
      // The look and the taking of the signal are one step: a change after it sets this signal.
      std::lock_guard hold(job->lock);
      if (job->phase.kind == DeployPhase::Kind::done) {
        job->delivered = true;
        answer = job->phase.answer;
      }
      changed = job->changed;
      running_commit = job->phase.commit;
      started = job->phase.started;
    }
    if (answer) co_return *answer;
    auto left = deadline - DeployClock::now();
    if (left <= DeployClock::duration::zero()) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(DeployClock::now() - started).count();
      co_return fmt::format(fmt::runtime(deploy_running), running_commit, seconds);
    }
    auto waiting = rt::race(changed->wait(), rt::sleep_for(left));
    co_await std::move(waiting);
  }
}

}  // namespace

std::string deploy_output_tail(std::string_view bytes) {
  std::string text = text::lossy_utf8(bytes);
  std::vector<std::string_view> lines = text::split(text, '\n');
  std::size_t first = lines.size() > deploy_tail_lines ? lines.size() - deploy_tail_lines : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out.push_back('\n');
    out += text::copy_n_chars(lines[i], deploy_tail_chars);
  }
  return rt::redact_secrets(out);
}

rt::Task<std::string> deploy_request(std::shared_ptr<const DeployContext> context) {
  const auto& ctx = *context;
  auto commands = sandbox::read_deploy_commands_file(ctx.data_dir);
  const sandbox::DeployConfig* config = nullptr;
  for (const auto& [folder, entry] : commands) {
    if (sandbox::same_path(folder, ctx.project_dir)) config = &entry;
  }
  if (!config || config->command.empty()) co_return std::string(deploy_no_command);
  if (deploy_changed_since(ctx.project_dir, ctx.run_started)) co_return std::string(deploy_changed);
  std::vector<std::string> values;
  for (const auto& [name, value] : config->env) {
    if (sandbox::deploy_env_name_forbidden(name)) co_return std::string(deploy_bad_variable);
    values.push_back(value);
  }
  if (ctx.run_places_unread) co_return fmt::format(fmt::runtime(deploy_places_unread), *ctx.run_places_unread);
  if (sandbox::deploy_paths_unsafe(config->command, values, ctx.run_places, ctx.allowed_roots,
                                   sandbox::deploy_cache_folder(ctx.data_dir)))
    co_return std::string(deploy_unsafe_place);

  auto pushed = ctx.run_pushed_commit ? ctx.run_pushed_commit->get() : std::nullopt;
  auto job = deploy_job_for(ctx.data_dir, ctx.task_id);
  std::optional<std::string> refusal;
  {
    std::lock_guard hold(job->lock);
    const auto& phase = job->phase;
    bool start = false;
    if (phase.kind == DeployPhase::Kind::idle) {
      if (pushed) start = true;
      else refusal = fmt::format(fmt::runtime(deploy_nothing_pushed), ctx.branch);
    } else if (phase.kind == DeployPhase::Kind::done) {
      start = pushed && *pushed != phase.commit;
    }
    std::optional<DeploySlotPermit> permit;
    if (start) permit = try_take_deploy_slot();
    if (start && !permit) refusal = std::string(deploy_busy);
    if (start && permit) {
      job->phase = DeployPhase{DeployPhase::Kind::running, *pushed, DeployClock::now(), {}, {}};
      {
        std::lock_guard name_hold(job->name_lock);
        job->project_name = last_path_component(ctx.project_dir);
      }
      auto run = std::make_shared<DeployRun>();
      run->config = *config;
      run->data_dir = ctx.data_dir;
      run->log_path = sandbox::join_path(ctx.data_dir, "deploy.log");
      run->commit = *pushed;
      run->job = job;
      run->permit.emplace(std::move(*permit));
      run->task_id = ctx.task_id;
      run->run_limit = ctx.run_limit;
      rt::spawn(deploy_runner(std::move(run)));
    }
  }
  // A refusal or a busy answer leaves the job as it was.
  if (refusal) co_return *refusal;
  auto waiting = wait_for_deploy(job, ctx.answer_wait);
  co_return co_await std::move(waiting);
}

coding_git::DeployCallback deploy_callback(std::shared_ptr<const DeployContext> context) {
  return [context]() -> rt::Task<std::string> {
    auto requesting = deploy_request(context);
    co_return co_await std::move(requesting);
  };
}

}  // namespace pellakin::workspace
