#include "engine/src/coding_git/hook_steps.hpp"

#include <fmt/format.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/fs/regular_file.hpp"
#include "base/process/command_output.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/git_walls.hpp"
#include "engine/src/coding_git/hook_runner.hpp"
#include "engine/src/coding_git/hook_steps_refusals.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/rt/test_time_limit.hpp"
#include "engine/src/sandbox/credential_stores.hpp"
#include "engine/src/sandbox/sandbox_program.hpp"
#include "engine/src/run/child_record.hpp"

namespace pellakin::coding_git {

std::string hook_start_failure(std::string_view name, std::string_view why, std::chrono::milliseconds limit) {
  if (why != process::timed_out_text) return fmt::format("The {} hook could not be run: {}", name, why);
  const auto ms = limit.count();
  const std::string words = ms % 1000 == 0 ? fmt::format("{} seconds", ms / 1000) : fmt::format("{} milliseconds", ms);
  return fmt::format("The {} hook did not end within {}, so it was stopped and nothing was done", name, words);
}

namespace {

// A file's text when it is a regular file of a hook's size; else none.
std::string small_text(const std::filesystem::path& path) {
  auto text = fs::read_regular_file_within(path, 256 * 1024);
  return text && *text ? std::move(**text) : std::string();
}

// A hook that needed a credential store of the user's (a private registry's ~/.npmrc, gh's
// token) found none in the walls: said in one sentence, naming what they held.
std::string walls_held_credentials(std::string_view name) {
  const char* home = std::getenv("HOME");
  auto held = home && *home == '/' ? sandbox::present_credential_stores(home) : std::vector<std::string>{};
  if (held.empty()) return {};
  std::string list;
  for (std::size_t i = 0; i < held.size(); ++i) list += (i ? ", " : "") + held[i];
  return fmt::format("\nThe sandbox kept the user's credential files from the {} hook: {}.", name, list);
}

// The hooks the chat's Commit and Push run.
constexpr const char* press_hooks[] = {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit", "pre-push"};

bool runnable_hook(const std::string& hook) {
  struct stat st {};
  return ::stat(hook.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(hook.c_str(), X_OK) == 0;
}

}  // namespace

rt::Task<HookPlan> plan_hooks(std::string folder, std::vector<std::string> leading, bool hooks) {
  HookPlan plan;
  plan.leading = leading;
  // The tests' hook that never ends is stopped within a second, as every other wait they shorten.
  plan.limit = rt::test_time_limit("PELLAKIN_TEST_HOOK_LIMIT_MS", hook_limit);
  if (!hooks) co_return plan;
  plan.walled = git_runs_confined(folder);
  // Before any of the press's walls: they make the stand-ins.
  if (plan.walled) plan.stand_ins = std::make_shared<sandbox::StandInsHold>(folder);
  // Asked with hooks on: the folder the repository's own settings name.
  process::Command where = git_read_command(folder, leading, {"rev-parse", "--path-format=absolute", "--git-path", "hooks"}, true);
  auto out = co_await process::command_output(std::move(where), git_query_limit);
  if (!out || !out->success()) co_return plan;
  std::string hooks_dir(text::trim(out->out));
  if (hooks_dir.empty() || hooks_dir.find('\n') != std::string::npos) co_return plan;
  std::error_code ec;
  if (auto canonical = std::filesystem::weakly_canonical(hooks_dir, ec); !ec) hooks_dir = canonical.string();
  // Every hook, the user's own too: a hook may run whatever the work tree says (`make lint`), and
  // a run could have named any folder as the hooks folder. git itself runs none: a hook git
  // starts inherits every setting of the engine's git (a hook's own clone or fetch then meets
  // the transport the engine's reads refuse).
  plan.run_hooks = hooks_dir;
  const bool any = std::any_of(std::begin(press_hooks), std::end(press_hooks), [&](const char* name) {
    return runnable_hook((std::filesystem::path(hooks_dir) / name).string());
  });
  if (plan.walled && any) plan.domain_step = hook_domain_step();
  co_return plan;
}

rt::Task<Result<HookNotice>> run_hook_step(const HookPlan& plan, const StepShell& shell, std::string name,
                                           std::string top, std::vector<std::string> args, std::string input,
                                           HookEnv env, HookVerdict verdict) {
  if (!plan.run_hooks) co_return HookNotice{};
  const std::string hook = (std::filesystem::path(*plan.run_hooks) / name).string();
  // As git: a hook that is not there, or may not be run, is no hook.
  if (!runnable_hook(hook)) co_return HookNotice{};
  if (!shell) co_return failf("The {} hook could not be run in the agent's walls, so nothing was done", name);
  // A press's later hooks go to the runner its first walled one started, when each hook enters
  // a domain of its own below it. Without one a hook runs as the runner's user beside it, could
  // trace the runner and answer for the hooks after it (a `pre-commit` running a script a run
  // wrote would pass the user's own `commit-msg`): each hook's walls are then its own.
  HookRunner own_runner;
  HookRunner& runner = plan.domain_step && plan.runner ? *plan.runner : own_runner;
  bool walled = runner.started();
  if (!walled) {
    auto confined = shell();
    if (!confined) co_return std::unexpected(confined.error());
    walled = confined->has_value();
    if (walled) {
      auto begun = co_await runner.start(std::move(**confined), top, plan.domain_step);
      if (!begun) co_return fail(hook_start_failure(name, begun.error(), plan.limit));
    }
  }
  // The agent's own layer of the home, where the walls keep what the hook writes there.
  const auto home_layer = walled ? runner.home_layer() : std::nullopt;
  // By the clock the kernel stamps files with: the precise clock runs up to a tick ahead of it,
  // so a write at once after this would look older than the hook.
  timespec coarse{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
  const auto started = std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(coarse.tv_sec) +
                                                                      std::chrono::nanoseconds(coarse.tv_nsec))));
  Result<process::CommandOutput> ran;
  if (walled) {
    HookCall call{.hook = hook, .top = top, .args = std::move(args), .input = std::move(input), .env = std::move(env)};
    auto answered = co_await runner.run(std::move(call), plan.limit);
    if (&runner == &own_runner) co_await runner.end();
    // Told with the press's answer, or with its refusal (`after_hooks`), as the press ends.
    if (answered && !answered->left_running.empty())
      plan.left_running->push_back(rt::redact_secrets(hook_left_running(name, answered->left_running)));
    ran = answered ? Result<process::CommandOutput>(std::move(answered->output))
                   : Result<process::CommandOutput>(std::unexpected(answered.error()));
  } else {
    // The user's own hook in the user's environment, their agents' sockets among it; no git
    // location or setting of ours.
    process::Command command("/bin/sh");
    give_place_environment(command, core::git_places::hook, top, false);
    for (const auto& [key, value] : env) command.env(key, value);
    command.args({"-c", "exec \"$0\" \"$@\"", hook});
    command.args(args);
    command.cwd(top).std_in(process::Stdio::pipe).std_out(process::Stdio::pipe).std_err(process::Stdio::pipe);
    // What the hook leaves running when the engine is killed meanwhile is the next start's to end.
    std::optional<run::RecordedChildGroup> recorded;
    ran = co_await process::command_output(std::move(command), plan.limit, std::move(input),
                                           [&](pid_t group) { recorded.emplace(group); });
  }
  if (!ran) co_return fail(hook_start_failure(name, ran.error(), plan.limit));
  // The engine compares what the hook's words name with the host: only the walls refuse there.
  HookNotice said = walled ? walls_refusal(name, ran->err + "\n" + ran->out) : std::nullopt;
  if (!said && home_layer) said = layered_write(name, home_layer->home, home_layer->layer, started);
  if (ran->success() || verdict == HookVerdict::says_only) co_return said;
  std::string why = git_output_lines(*ran);
  if (why.empty()) why = fmt::format("The {} hook refused it", name);
  if (walled) why += walls_held_credentials(name);
  co_return fail(said ? *said + "\n" + why : why);
}

HookNotice hooks_left_running(const HookPlan& plan) {
  if (plan.left_running->empty()) return std::nullopt;
  std::string said;
  for (const auto& sentence : *plan.left_running) said += (said.empty() ? "" : " ") + sentence;
  return said;
}

std::string after_hooks(const HookPlan& plan, std::string why) {
  if (auto left = hooks_left_running(plan)) why += "\n" + *left;
  return why;
}

rt::Task<void> start_hooks(const HookPlan& plan, const StepShell& shell, std::string top,
                           std::vector<std::string> names) {
  if (!plan.walled || !plan.domain_step || !plan.runner || plan.runner->started() || !shell) co_return;
  if (std::none_of(names.begin(), names.end(), [&](const std::string& name) { return has_hook(plan, name); })) co_return;
  auto confined = shell();
  if (!confined || !*confined) co_return;
  (void)co_await plan.runner->start(std::move(**confined), std::move(top), plan.domain_step);
}

rt::Task<void> end_hooks(const HookPlan& plan) {
  if (plan.runner) co_await plan.runner->end();
  if (!plan.stand_ins) co_return;
  auto clearing = rt::run_blocking([hold = plan.stand_ins] { hold->end_and_clear(); });
  co_await std::move(clearing);
}

namespace {

std::optional<std::string>& named_domain_program() {
  static std::optional<std::string> program;
  return program;
}

}  // namespace

void use_hook_domain_program(std::string program) { named_domain_program() = std::move(program); }

std::optional<std::string> hook_domain_step() {
  // Below the second ABI a domain refuses every move between folders.
  static const bool nests = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 2;
  if (!nests) return std::nullopt;
  const std::string program = named_domain_program() ? *named_domain_program() : sandbox::sandbox_program_path();
  if (program.empty() || program.front() != '/' || ::access(program.c_str(), X_OK) != 0) return std::nullopt;
  return program;
}

bool has_hook(const HookPlan& plan, std::string_view name) {
  return plan.run_hooks && runnable_hook((std::filesystem::path(*plan.run_hooks) / name).string());
}

bool pushes_lfs(const HookPlan& plan, const std::string& top) {
  if (!plan.run_hooks) return false;
  const std::filesystem::path hook = std::filesystem::path(*plan.run_hooks) / "pre-push";
  if (!runnable_hook(hook.string())) return false;
  if (!engine_program("git-lfs")) return false;
  // git-lfs reads the repository's configuration (its transfer programs among it): inside the
  // walls only the user's own, recorded when the folder was chosen, is one no run could have
  // written.
  if (plan.walled) {
    auto checkout = recorded_checkout(top);
    if (!checkout || !*checkout || !in_users_git_folder((*checkout)->common_dir)) return false;
  }
  // Its hook text, or a wrapper's (husky's `_/pre-push` runs `.husky/pre-push`) beside an
  // attributes file that names git-lfs's filter.
  return small_text(hook).find("lfs pre-push") != std::string::npos ||
         small_text(std::filesystem::path(top) / ".gitattributes").find("filter=lfs") != std::string::npos;
}

}  // namespace pellakin::coding_git
