// What the walls cost the engine's git: `git status` and `git commit` on a repository of 10,000
// files, each row timing every call, confined beside unconfined in turn (p50 and p99 of each, in
// milliseconds, as counters):
// - BM_GitStatus, BM_GitCommit: git started as the engine's own child beside inside the walls a
//   sandboxed run of that folder has (the sandbox program with the run's profile, made once);
// - BM_EngineGitStatus, BM_EngineGitCommit: the engine's own runner (coding_git::git_output) in
//   an opened engine state with 40 agents and 120 thread worktrees besides: the walls found for
//   each call from the records, in a repository a sandboxed agent works in, beside an equal
//   repository of an agent without the sandbox;
// - BM_EngineStatusRefresh: the chat's whole status refresh (every git it starts) the same way;
// - BM_EngineGitCommand: only the making of the engine's git command (records, walls, profile),
//   nothing started;
// - BM_WallsStart: the start of a run's walls alone, `true` inside them beside `true` started as
//   the engine's child, with the number of mounts the walls add (counter "mounts");
// - BM_ServiceWallsStart: the same for a service agent's run;
// - BM_EngineStepStart: the same for the engine's own step in the sandboxed agent's repository
//   (`pk-sandbox-exec -S` as the engine's git gets it), with its mounts;
// - BM_HookWallsStart: the same for the walls a press's hooks run in there (the one runner of a
//   press's hooks, as git_walls gives them for the hook place), with its mounts;
// - BM_EngineTurnCheckpoints, BM_EngineCommitStaging: at 100 and at 20,000 files, a turn's git
//   work (its "before" and "after" checkpoints around one changed file) and a Commit's (the
//   press's whole git work: every change staged and committed), in the same engine state;
// - BM_EngineTurnGit: at 100 and at 20,000 files, everything the engine's git does around one
//   turn (the workspace prepared before it: the work-tree probe, filters, change snapshot and
//   "before" checkpoint; after it, one changed file: the "after" checkpoint, its diff and the
//   change list), with the walls' added p50 before the run and after it apart;
// - BM_RunWallsMaking: at 100 and at 20,000 files, what the engine does to make a turn's walls
//   once its workspace is prepared (nothing started but the profile's check): what the walls read
//   of the agent (its records, every other agent's folders) and the walls' environment (counter
//   "agent_p50_ms"), the request alone ("request_p50_ms"), the names made in the roots and the
//   profile of that request ("profile_p50_ms"), and the whole launch's walls: request, made names,
//   profile and its check (the iteration's time, "walls_p50_ms");
// - BM_NestedGitSearch: at 100 and at 20,000 files, the search for the repositories below a
//   sandboxed workspace (a turn makes two, before its run and after it) of a tree unchanged since
//   the last one, p50 and p99 of each (counters "search_p50_ms", "search_p99_ms"); with a second
//   argument of 1, the top folder alone changed before each search (a folder made and removed
//   there, untimed), as the search before a turn finds it once the last turn's end removed the
//   walls' stand-ins, of 2 those stand-ins made afresh there, as the search after the run finds
//   them, of 3 every folder changed (each read afresh); and the folders the last search read
//   afresh (counter "listed");
// - BM_HomeWorkspaceGitAdd: with the home as the workspace (a home beside the build, outside
//   every temporary folder), `git add` of 2,000 new files inside a run's walls beside
//   unconfined: arg 0 with no credential file in the home, arg 1 with ~/.netrc there (counter
//   "netrc"), whose cover lies on the host's file; either way every open of a file is handed up
//   to the sandbox program (the read guard: the home's missing credential names are held too);
//   and whether a credential file the host makes there during a run stays unseen to it (counter
//   "late_file_unseen");
// - BM_HomeWorkspaceWallsStart: the walls' start there alone, as BM_WallsStart: arg 0 as it is, arg
//   300 with 300 more folders at the home's top (each one bind);
// - BM_HomeWorkspaceMakeFolders: there, one `mkdir` making 2,000 folders inside a run's walls
//   beside unconfined (each mkdir handed up to the sandbox program, which refuses it on a held
//   name), the walls' start included;
// - BM_PackIntoUsersStore: a 50 MB pack and its index moved into a git folder the run may not
//   own (the index checked against the pack) beside into one of its own (unchecked).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <variant>

#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "bench/timing.hpp"
#include "engine/src/agent_record/git_record.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/coding_git/checkpoints.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/git_status.hpp"
#include "engine/src/coding_git/git_commit.hpp"
#include "engine/src/db/background_checkpoints.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/sandbox/check.hpp"
#include "engine/src/sandbox/exec/settings_stand_ins.hpp"
#include "engine/src/sandbox/nested_git_search.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/sandbox/profile.hpp"
#include "engine/src/sandbox/profile_names.hpp"
#include "engine/src/coding_git/git_walls.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/startup/open_core.hpp"
#include "engine/src/task_run/run_workspace.hpp"
#include "engine/src/task_run/start_checks.hpp"
#include "engine/src/turn/launch/launch.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace cg = pellakin::coding_git;
namespace process = pellakin::process;
namespace sandbox = pellakin::sandbox;
using namespace pellakin;

// <build>/engine, where the sandbox program of the same build lies (beside <build>/bench/git_walls).
stdfs::path engine_build_folder() {
  std::error_code ec;
  return stdfs::read_symlink("/proc/self/exe", ec).parent_path().parent_path().parent_path() / "engine";
}

// The sandbox program is found along the search path, which the engine reads once. The walls
// make the folders they hold in the home (claude's project folders among them): the bench keeps
// a home of its own, so the user's stays as it was.
void put_sandbox_program_on_path() {
  static bool done = [] {
    const char* path = std::getenv("PATH");
    std::string value = engine_build_folder().string() + ":" + (path ? path : "/usr/bin:/bin");
    ::setenv("PATH", value.c_str(), 1);
    static pellakin::testing::TempDir home;
    std::ofstream(home / ".gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.com\n";
    ::setenv("HOME", home.path().c_str(), 1);
    return true;
  }();
  (void)done;
}

void walls_git(const stdfs::path& folder, std::vector<std::string> args) {
  process::Command command("git");
  command.args({"-c", "user.name=Bench", "-c", "user.email=bench@example.com", "-c", "init.defaultBranch=main"})
      .args(args)
      .cwd(folder.string())
      .env("GIT_CONFIG_NOSYSTEM", "1");
  auto out = process::run(command);
  if (!out || !out->status.success()) throw std::runtime_error("git " + args.front() + " failed");
}

void make_repo(const stdfs::path& repo, int files = 10000) {
  for (int i = 0; i < files; ++i) {
    stdfs::path file = repo / fmt::format("d{}/e{}/f{}.txt", i % 50, (i / 50) % 20, i);
    stdfs::create_directories(file.parent_path());
    std::ofstream(file) << fmt::format("line {}\n", i);
    // Older than the index git writes next: no file is "racily clean", to be read again at each status.
    stdfs::last_write_time(file, stdfs::last_write_time(file) - std::chrono::seconds(10));
  }
  walls_git(repo, {"init", "-q"});
  walls_git(repo, {"config", "user.name", "Bench"});
  walls_git(repo, {"config", "user.email", "bench@example.com"});
  walls_git(repo, {"config", "gc.auto", "0"});
  walls_git(repo, {"add", "-A"});
  walls_git(repo, {"commit", "-q", "-m", "files"});
  walls_git(repo, {"status", "--porcelain"});  // the index refreshed once, as the chat's status keeps it
}

// p50 and p99 of each side's calls, in milliseconds.
struct Timings {
  std::vector<double> bare, walled;
  void report(benchmark::State& state) const {
    state.counters["bare_p50_ms"] = bench::percentile(bare, 0.5);
    state.counters["walled_p50_ms"] = bench::percentile(walled, 0.5);
    state.counters["added_p50_ms"] = bench::percentile(walled, 0.5) - bench::percentile(bare, 0.5);
    state.counters["bare_p99_ms"] = bench::percentile(bare, 0.99);
    state.counters["walled_p99_ms"] = bench::percentile(walled, 0.99);
  }
};

double timed_ms(const std::function<void()>& call) {
  auto t0 = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Each iteration times one unconfined call, then one confined (a change to commit is made
// before each, untimed); the iteration's time is the confined call's.
void compare(benchmark::State& state, const std::function<bool(bool walled, int round)>& call,
             const std::function<void(bool walled, int round)>& before = {}) {
  Timings t;
  int round = 0;
  for (auto _ : state) {
    for (bool walled : {false, true}) {
      if (before) before(walled, round);
      bool ok = true;
      double ms = timed_ms([&] { ok = call(walled, round); });
      if (!ok) {
        state.SkipWithError(walled ? "the confined call failed" : "the unconfined call failed");
        return;
      }
      (walled ? t.walled : t.bare).push_back(ms);
      if (walled) state.SetIterationTime(ms / 1000);
    }
    ++round;
  }
  t.report(state);
}

// The sandbox program with a run's profile, made once, around plain git.
struct WallsRepo {
  testing::TempDir root;
  stdfs::path repo = root / "repo";
  std::optional<sandbox::Sandboxed> walls;
  explicit WallsRepo(sandbox::AgentClass cls = sandbox::AgentClass::Local) {
    put_sandbox_program_on_path();
    make_repo(repo);
    auto env = sandbox::SandboxEnv::from_process((root / "data").string());
    env.login_path = "/usr/bin:/bin";
    env.sandbox_program = (engine_build_folder() / "pk-sandbox-exec").string();
    sandbox::SandboxAgent agent{"bench", "claude", repo.string(), {}, std::nullopt, "edit", true, true};
    auto placed = sandbox::prepare_check_sandbox(env, agent, cls, {}, repo.string());
    if (auto* inside = std::get_if<sandbox::Sandboxed>(&placed)) walls = *inside;
  }
  process::Command git(bool walled) const {
    process::Command command = walled ? sandbox::sandbox_command(walls->program, "/usr/bin/git", walls->profile)
                                      : process::Command("/usr/bin/git");
    command.args(cg::git_fixed_options(false)).cwd(repo.string()).env("GIT_CONFIG_NOSYSTEM", "1");
    return command;
  }
};

WallsRepo& walls_repo() {
  static WallsRepo repo;
  return repo;
}

// An opened engine state: agent "walled" (claude, coding with the sandbox, access "edit") works
// in one repository, agent "bare" (no sandbox) in a copy of it, 40 more agents in folders of
// their own with three ready thread worktrees each.
struct EngineRepos {
  testing::TempDir root;
  stdfs::path walled_repo = root / "walled", bare_repo = root / "bare", data = root / "data";
  core::CorePtr core;
  std::shared_ptr<db::BackgroundCheckpoints> checkpoints;
  explicit EngineRepos(int files) {
    put_sandbox_program_on_path();
    make_repo(walled_repo, files);
    make_repo(bare_repo, files);
    stdfs::create_directories(data);
    {
      auto db = db::open_database(data / "pellakin.sqlite3").value();
      auto add = [&](const std::string& id, const stdfs::path& folder, bool sandboxed) {
        stdfs::create_directories(folder);
        (void)db.execute("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, access, "
                         "coding_json) VALUES (?1, ?1, 'claude', ?2, 0, 'idle', 0, 'edit', ?3)",
                         id, folder.string(),
                         std::string(sandboxed ? R"({"enabled":true,"sandbox":true})" : R"({"enabled":true,"sandbox":false})"));
        (void)agent::record_agent_git(db, id);
      };
      add("walled", walled_repo, true);
      add("bare", bare_repo, false);
      for (int i = 0; i < 40; ++i) {
        const std::string id = fmt::format("other-{}", i);
        add(id, root / "others" / id, i % 2 == 0);
        for (int t = 0; t < 3; ++t) {
          stdfs::path worktree = root / "worktrees" / fmt::format("{}-{}", id, t);
          stdfs::create_directories(worktree);
          (void)db.execute("INSERT INTO threads (agent_id, title, title_source, created_at, updated_at, worktree_path, "
                           "workspace_state) VALUES (?1, 'work', 'user', 0, 0, ?2, 'ready')",
                           id, worktree.string());
        }
      }
    }
    auto opened = startup::open_core(data, [](std::string_view, Json) {});
    if (!opened) throw std::runtime_error("the engine state did not open: " + opened.error());
    core = *opened;
    // As serve and the runner start them: the engine connection's commits are counted, so that
    // reads of it can be kept between them.
    auto started = core->with_db([](sqlite::Database& db) { return db::start_background_checkpoints(db); });
    if (!started) throw std::runtime_error("the background checkpoints did not start: " + started.error());
    checkpoints = *started;
  }
  const stdfs::path& repo(bool walled) const { return walled ? walled_repo : bare_repo; }
};

// Kept to the end (the engine state's threads may still read it): its folders are removed as the
// program ends.
EngineRepos& engine_repos(int files = 10000) {
  static std::map<int, EngineRepos*> made;
  static std::vector<std::string> roots;
  static const int removed_at_exit = std::atexit([] {
    std::error_code ec;
    for (const auto& root : roots) stdfs::remove_all(root, ec);
  });
  (void)removed_at_exit;
  auto& repos = made[files];
  if (!repos) {
    repos = new EngineRepos(files);
    roots.push_back(repos->root.path().string());
  }
  return *repos;
}

bool runs(process::Command command) {
  auto out = process::run(command);
  return out && out->status.success();
}

const std::vector<std::string> status_args = {"status", "--porcelain=v2", "--branch", "-z", "-uall",
                                              "--ignore-submodules=all"};

void BM_GitStatus(benchmark::State& state) {
  WallsRepo& r = walls_repo();
  if (!r.walls) return state.SkipWithError("the sandbox does not work here");
  compare(state, [&](bool walled, int) { return runs(r.git(walled).args(status_args)); });
}

void BM_GitCommit(benchmark::State& state) {
  WallsRepo& r = walls_repo();
  if (!r.walls) return state.SkipWithError("the sandbox does not work here");
  compare(
      state,
      [&](bool walled, int) {
        return runs(r.git(walled).args({"-c", "user.name=Bench", "-c", "user.email=bench@example.com", "commit", "-q",
                                        "-a", "-m", "round"}));
      },
      [&](bool walled, int round) { std::ofstream(r.repo / "d0/e0/f0.txt") << "round " << round << walled << "\n"; });
}

// A start of walls alone: `true` started by `started` inside them beside as the engine's child,
// with the number of mounts the walls add (counter "mounts").
using Starter = std::function<Result<process::Output>(bool walled, const std::string& program,
                                                      const std::vector<std::string>& args)>;
void compare_starts(benchmark::State& state, const Starter& started) {
  auto mount_count = [&](bool walled) {
    auto out = started(walled, "/bin/sh", {"-c", "wc -l < /proc/self/mountinfo"});
    return out && out->status.success() ? std::stod(out->out) : 0.0;
  };
  const double mounts = mount_count(true) - mount_count(false);
  compare(state, [&](bool walled, int) {
    auto out = started(walled, "/bin/true", {});
    return out && out->status.success();
  });
  state.counters["mounts"] = mounts;
}

// The starts of a run's walls `walls` in `folder`.
void compare_run_starts(benchmark::State& state, const sandbox::Sandboxed& walls, const stdfs::path& folder) {
  compare_starts(state, [&](bool walled, const std::string& program, const std::vector<std::string>& args) {
    process::Command command = walled ? sandbox::sandbox_command(walls.program, program, walls.profile)
                                      : process::Command(program);
    command.args(args).cwd(folder.string());
    return process::run(command);
  });
}

// The walls' start: the sandbox program's plan and mounts for the run's profile around `true`.
void BM_WallsStart(benchmark::State& state) {
  WallsRepo& r = walls_repo();
  if (!r.walls) return state.SkipWithError("the sandbox does not work here");
  compare_run_starts(state, *r.walls, r.repo);
}

// The same for a service agent's run (a coding agent of the service's), whose home is covered but
// for its tools' folders, and whose folders where a secret the host lacks would be are shut.
void BM_ServiceWallsStart(benchmark::State& state) {
  static WallsRepo r(sandbox::AgentClass::ConnectorCoding);
  if (!r.walls) return state.SkipWithError("the sandbox does not work here");
  compare_run_starts(state, *r.walls, r.repo);
}

// Walls of `place` in the sandboxed agent's repository around `true`, as the engine's git (or the
// hooks' runner) gets them.
void compare_place_starts(benchmark::State& state, const core::GitPlace& place) {
  EngineRepos& e = engine_repos();
  const std::string folder = e.walled_repo.string();
  compare_starts(state, [&](bool walled, const std::string& program, const std::vector<std::string>& args) {
    process::Command command(program);
    if (walled) {
      auto walls = cg::git_walls(folder, program, place);
      if (!walls || !*walls) return Result<process::Output>(fail("no walls"));
      command = std::move((*walls)->command);
    }
    command.args(args).cwd(folder);
    return process::run(command);
  });
}

// The engine's own step (`pk-sandbox-exec -S`).
void BM_EngineStepStart(benchmark::State& state) { compare_place_starts(state, core::git_places::engine_write); }

// The walls a press's hooks run in (one start a press, the hooks' runner).
void BM_HookWallsStart(benchmark::State& state) { compare_place_starts(state, core::git_places::hook); }

void BM_EngineGitStatus(benchmark::State& state) {
  EngineRepos& e = engine_repos();
  if (!cg::git_runs_confined(e.walled_repo.string())) return state.SkipWithError("the sandbox does not work here");
  compare(state, [&](bool walled, int) {
    auto out = rt::block_on(cg::git_output(e.repo(walled).string(), {}, status_args));
    return out && out->success();
  });
}

void BM_EngineGitCommit(benchmark::State& state) {
  EngineRepos& e = engine_repos();
  if (!cg::git_runs_confined(e.walled_repo.string())) return state.SkipWithError("the sandbox does not work here");
  compare(
      state,
      [&](bool walled, int) {
        auto out = rt::block_on(cg::git_output(e.repo(walled).string(), {}, {"commit", "-q", "-a", "-m", "round"}));
        return out && out->success();
      },
      [&](bool walled, int round) { std::ofstream(e.repo(walled) / "d0/e0/f0.txt") << "round " << round << "\n"; });
}

// The chat's status refresh as a whole (git_status_porcelain with force: every git it starts),
// sandboxed agent's repository beside the unsandboxed one's.
void BM_EngineStatusRefresh(benchmark::State& state) {
  EngineRepos& e = engine_repos();
  if (!cg::git_runs_confined(e.walled_repo.string())) return state.SkipWithError("the sandbox does not work here");
  compare(state, [&](bool walled, int) {
    cg::GitStatus status = rt::block_on(cg::git_status_porcelain(e.repo(walled).string(), true));
    return status.is_repo;
  });
}

void BM_EngineGitCommand(benchmark::State& state) {
  EngineRepos& e = engine_repos();
  if (!cg::git_runs_confined(e.walled_repo.string())) return state.SkipWithError("the sandbox does not work here");
  compare(state, [&](bool walled, int) {
    process::Command command = cg::git_command(e.repo(walled).string(), {}, false);
    return !command.arguments().empty();
  });
}

// A turn's git work: the checkpoint before it, one file changed by the run (untimed), the one
// after it.
void BM_EngineTurnCheckpoints(benchmark::State& state) {
  EngineRepos& e = engine_repos(static_cast<int>(state.range(0)));
  if (!cg::git_runs_confined(e.walled_repo.string())) return state.SkipWithError("the sandbox does not work here");
  const stdfs::path index_dir = cg::checkpoint_index_dir(e.data);
  int64_t task = 0;
  compare(state, [&](bool walled, int round) {
    const std::string folder = e.repo(walled).string();
    const std::string agent = walled ? "walled" : "bare";
    ++task;
    auto before = rt::block_on(cg::create_task_checkpoint(folder, std::nullopt, agent, task, "before", index_dir));
    std::ofstream(e.repo(walled) / "d0/e0/f0.txt") << "turn " << round << "\n";
    auto after = rt::block_on(cg::create_task_checkpoint(folder, std::nullopt, agent, task, "after", index_dir));
    return before.has_value() && after.has_value();
  });
}

// A Commit's git work as a press of Commit does it (every change, no hook of the user's), from
// the folder's check to the new commit read back.
void BM_EngineCommitStaging(benchmark::State& state) {
  EngineRepos& e = engine_repos(static_cast<int>(state.range(0)));
  if (!cg::git_runs_confined(e.walled_repo.string())) return state.SkipWithError("the sandbox does not work here");
  compare(
      state,
      [&](bool walled, int) {
        const std::string folder = e.repo(walled).string();
        auto leading = rt::block_on(cg::check_git_folder(folder, cg::LfsStoreLook::press));
        if (!leading) return false;
        auto made = rt::block_on(cg::commit_changes(folder, *leading, {.subject = "round"}, std::nullopt, false, true));
        return made.has_value();
      },
      [&](bool walled, int round) {
        std::ofstream(e.repo(walled) / "d0/e0/f0.txt") << "commit " << round << "\n";
        std::ofstream(e.repo(walled) / fmt::format("new-{}.txt", round)) << "new\n";
      });
}

// A new running task of `agent` in the engine state, as a turn's.
std::optional<run::Task> running_task(EngineRepos& e, const std::string& agent) {
  return e.core->with_db([&](sqlite::Database& db) -> std::optional<run::Task> {
    auto id = db.query_value<int64_t>(
        "INSERT INTO tasks (agent_id, prompt, status, created_at) VALUES (?1, 'bench', 'running', ?2) RETURNING id",
        agent, static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count()));
    if (!id || !*id) return std::nullopt;
    auto st = db.prepare(std::string("SELECT ") + std::string(run::TASK_COLUMNS) + " FROM tasks WHERE id = ?1");
    if (!st) return std::nullopt;
    auto task = run::query_row_task(*st, **id);
    if (!task) return std::nullopt;
    return std::move(*task);
  });
}

// A turn's git work in one repository of the engine state: one task each round.
void BM_EngineTurnGit(benchmark::State& state) {
  EngineRepos& e = engine_repos(static_cast<int>(state.range(0)));
  if (!cg::git_runs_confined(e.walled_repo.string())) return state.SkipWithError("the sandbox does not work here");
  // Each side's work before the run and after it, apart: where the walls' cost lies.
  Timings before_run, after_run;
  compare(state, [&](bool walled, int round) {
    auto task = running_task(e, walled ? "walled" : "bare");
    if (!task) return false;
    auto agent = task_run::load_run_agent(*e.core, *task);
    if (!agent) return false;
    task_run::RunWorkspace prepared;
    (walled ? before_run.walled : before_run.bare).push_back(timed_ms([&] {
      prepared = rt::block_on(task_run::prepare_run_workspace(e.core, *task, *agent));
    }));
    if (!prepared.before) return false;
    std::ofstream(e.repo(walled) / "d0/e0/f0.txt") << "turn " << round << "\n";
    bool recorded = false;
    (walled ? after_run.walled : after_run.bare).push_back(timed_ms([&] {
      auto report = rt::block_on(
          task_run::record_run_changes(e.core, *task, *agent, std::move(prepared), run::TurnStats{}, "done"));
      recorded = report.changes.has_value();
    }));
    return recorded;
  });
  state.counters["before_added_p50_ms"] = bench::percentile(before_run.walled, 0.5) - bench::percentile(before_run.bare, 0.5);
  state.counters["after_added_p50_ms"] = bench::percentile(after_run.walled, 0.5) - bench::percentile(after_run.bare, 0.5);
}

// The making of a turn's walls, each round after the workspace was prepared as a turn's is.
void BM_RunWallsMaking(benchmark::State& state) {
  EngineRepos& e = engine_repos(static_cast<int>(state.range(0)));
  if (!cg::git_runs_confined(e.walled_repo.string())) return state.SkipWithError("the sandbox does not work here");
  std::vector<double> agent_part, request_part, profile_part, whole;
  const std::string mcp_file = (e.data / "bench-mcp.json").string();
  std::ofstream(mcp_file) << "{}";
  for (auto _ : state) {
    auto task = running_task(e, "walled");
    if (!task) return state.SkipWithError("no task");
    auto agent = task_run::load_run_agent(*e.core, *task);
    if (!agent) return state.SkipWithError("no agent");
    (void)rt::block_on(task_run::prepare_run_workspace(e.core, *task, *agent));
    auto verdict = turn::sandbox_verdict(approvals::coding_wall_verdict(*e.core, *agent, false));
    sandbox::SandboxAgent walls_agent;
    sandbox::SandboxEnv env;
    std::optional<std::string> notice;
    agent_part.push_back(timed_ms([&] {
      walls_agent = turn::sandbox_agent(*e.core, *agent, &notice);
      env = turn::step_env(*e.core);
    }));
    env.sandbox_program = (engine_build_folder() / "pk-sandbox-exec").string();
    sandbox::SandboxRequest req;
    request_part.push_back(timed_ms([&] {
      req = sandbox::build_sandbox_request(env, walls_agent, sandbox::AgentClass::Local, std::nullopt, false);
    }));
    profile_part.push_back(timed_ms([&] {
      sandbox::make_protected_names(req);
      auto profile = sandbox::build_sandbox_profile(req);
      benchmark::DoNotOptimize(profile);
    }));
    sandbox::LaunchSandbox decision;
    const double ms = timed_ms([&] {
      decision = sandbox::prepare_launch_sandbox(env, walls_agent, sandbox::AgentClass::Local, verdict,
                                                 sandbox::LaunchSandboxInput{std::nullopt, std::nullopt, mcp_file});
    });
    if (!std::holds_alternative<sandbox::LaunchSandboxed>(decision)) return state.SkipWithError("no walls were made");
    whole.push_back(ms);
    state.SetIterationTime(ms / 1000);
  }
  state.counters["agent_p50_ms"] = bench::percentile(agent_part, 0.5);
  state.counters["request_p50_ms"] = bench::percentile(request_part, 0.5);
  state.counters["profile_p50_ms"] = bench::percentile(profile_part, 0.5);
  state.counters["walls_p50_ms"] = bench::percentile(whole, 0.5);
}

// The home as the workspace: 2,000 files under src/, a repository at the home's top.
struct HomeWorkspace {
  stdfs::path home;
  std::optional<sandbox::Sandboxed> walls;
  // `top_entries`: that many more folders at the home's top, each bound back from the host.
  explicit HomeWorkspace(bool netrc, int top_entries = 0) {
    put_sandbox_program_on_path();
    std::string pattern = (engine_build_folder().parent_path() / "pk-bench-home-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no home beside the build");
    home = pattern;
    for (int i = 0; i < 2000; ++i) {
      stdfs::path file = home / fmt::format("src/d{}/f{}.txt", i % 40, i);
      stdfs::create_directories(file.parent_path());
      std::ofstream(file) << fmt::format("line {}\n", i);
    }
    for (int i = 0; i < top_entries; ++i) stdfs::create_directory(home / fmt::format("project-{}", i));
    if (netrc) std::ofstream(home / ".netrc") << "machine example.com login u password p\n";
    walls_git(home, {"init", "-q"});
    auto env = sandbox::SandboxEnv::from_process((home / ".local/share/pellakin").string());
    env.home = home.string();
    env.login_path = "/usr/bin:/bin";
    env.sandbox_program = (engine_build_folder() / "pk-sandbox-exec").string();
    sandbox::SandboxAgent agent{"bench", "claude", home.string(), {}, std::nullopt, "edit", true, true};
    auto placed = sandbox::prepare_check_sandbox(env, agent, sandbox::AgentClass::Local, {}, home.string());
    if (auto* inside = std::get_if<sandbox::Sandboxed>(&placed)) walls = *inside;
  }
  ~HomeWorkspace() {
    std::error_code ec;
    stdfs::remove_all(home, ec);
  }
};

void BM_NestedGitSearch(benchmark::State& state) {
  EngineRepos& e = engine_repos(static_cast<int>(state.range(0)));
  const std::string root = sandbox::canonicalize_lenient(e.walled_repo.string());
  // What a turn's last search kept: a folder changed within a moment of a search is read again
  // at the next, so the tree just made is first left to age past that moment.
  std::this_thread::sleep_for(sandbox::kChangeTimeUnsureWithin + std::chrono::milliseconds(500));
  (void)sandbox::nested_git(root);
  std::vector<double> took;
  std::size_t listed = 0;
  // What changed before each search (untimed): nothing, the top folder, the stand-ins made there,
  // or every folder of the tree.
  const int64_t change = state.range(1);
  std::vector<stdfs::path> changed;
  if (change == 1) changed.push_back(root);
  if (change == 3)
    for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_directory() && !it->is_symlink()) changed.push_back(it->path());
    }
  for (auto _ : state) {
    for (const auto& folder : changed) {
      stdfs::create_directory(folder / ".bench-changed");
      stdfs::remove(folder / ".bench-changed");
    }
    if (change == 2)
      for (auto name : sandbox::kRootSettingsFolders) {
        stdfs::remove(stdfs::path(root) / name);
        stdfs::create_directory(stdfs::path(root) / name);
      }
    sandbox::NestedGit found;
    const double ms = timed_ms([&] { found = sandbox::nested_git(root); });
    if (found.folders.empty() || !found.complete) return state.SkipWithError("the search missed the repository");
    took.push_back(ms);
    listed = found.listed;
    state.SetIterationTime(ms / 1000);
  }
  if (change == 2)
    for (auto name : sandbox::kRootSettingsFolders) stdfs::remove(stdfs::path(root) / name);
  state.counters["search_p50_ms"] = bench::percentile(took, 0.5);
  state.counters["listed"] = static_cast<double>(listed);  // the last search's folders read afresh
  state.counters["search_p99_ms"] = bench::percentile(took, 0.99);
}

void BM_HomeWorkspaceGitAdd(benchmark::State& state) {
  HomeWorkspace h(state.range(0) != 0);
  if (!h.walls) return state.SkipWithError("the sandbox does not work here");
  auto git = [&](bool walled) {
    process::Command command = walled ? sandbox::sandbox_command(h.walls->program, "/usr/bin/git", h.walls->profile)
                                      : process::Command("/usr/bin/git");
    command.args(cg::git_fixed_options(false)).cwd(h.home.string()).env("GIT_CONFIG_NOSYSTEM", "1");
    return command;
  };
  compare(
      state, [&](bool walled, int) { return runs(git(walled).args({"add", "src"})); },
      [&](bool, int) { stdfs::remove(h.home / ".git/index"); });
  state.counters["netrc"] = static_cast<double>(state.range(0));
  // Whether a credential file the host makes at the home's top during a run stays unseen (1).
  const stdfs::path late = h.home / ".pypirc";
  process::Command reader = sandbox::sandbox_command(h.walls->program, "/bin/sh", h.walls->profile);
  reader.args({"-c", "sleep 0.5; cat \"$HOME/.pypirc\" > \"$HOME/src/late-seen.txt\" 2>/dev/null; true"})
      .cwd(h.home.string())
      .env("HOME", h.home.string());
  auto started = reader.spawn();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  std::ofstream(late) << "[pypi]\npassword = LATE\n";
  if (started) (void)started->wait();
  std::ifstream seen(h.home / "src/late-seen.txt");
  const std::string text((std::istreambuf_iterator<char>(seen)), std::istreambuf_iterator<char>());
  state.counters["late_file_unseen"] = started && seen.is_open() && text.find("LATE") == std::string::npos ? 1 : 0;
  stdfs::remove(late);
}

// The walls' start with the home as the workspace (no credential file there), as BM_WallsStart.
void BM_HomeWorkspaceWallsStart(benchmark::State& state) {
  HomeWorkspace h(false, static_cast<int>(state.range(0)));
  if (!h.walls) return state.SkipWithError("the sandbox does not work here");
  compare_run_starts(state, *h.walls, h.home);
}

// One mkdir of 2,000 new folders there, as BM_HomeWorkspaceGitAdd's arg 0.
void BM_HomeWorkspaceMakeFolders(benchmark::State& state) {
  HomeWorkspace h(false);
  if (!h.walls) return state.SkipWithError("the sandbox does not work here");
  std::vector<std::string> folders;
  for (int i = 0; i < 2000; ++i) folders.push_back(fmt::format("made/d{}", i));
  compare(
      state,
      [&](bool walled, int) {
        process::Command command = walled ? sandbox::sandbox_command(h.walls->program, "/bin/mkdir", h.walls->profile)
                                          : process::Command("/bin/mkdir");
        return runs(command.args(folders).cwd(h.home.string()));
      },
      [&](bool, int) {
        std::error_code ec;
        stdfs::remove_all(h.home / "made", ec);
        stdfs::create_directory(h.home / "made");
      });
}

// A fetch's pack of 50 MB (50 blobs of random bytes) and its index given their names in a git
// folder inside a run's walls: "walled" where that folder is one whose HEAD the run may not write
// (the user's, which a worktree shares: the index is checked against the pack as the second of
// the two takes its name), "bare" in a git folder of the run's own (nothing checked); the walls'
// start and the shell's two moves in both. The two files are put in place as git's temporary ones
// before each, untimed.
void BM_PackIntoUsersStore(benchmark::State& state) {
  put_sandbox_program_on_path();
  testing::TempDir root;
  const stdfs::path source = root / "source";
  if (!runs(process::Command("/usr/bin/git").args({"init", "-q", source.string()}))) return state.SkipWithError("no git");
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  std::string random(1 << 20, '\0');
  for (int i = 0; i < 50; ++i) {
    urandom.read(random.data(), static_cast<std::streamsize>(random.size()));
    std::ofstream(source / fmt::format("b{}", i), std::ios::binary) << random;
  }
  auto git = [&](const stdfs::path& at) {
    process::Command command("/usr/bin/git");
    command.cwd(at.string()).env("GIT_CONFIG_NOSYSTEM", "1");
    return command;
  };
  if (!runs(git(source).args({"add", "."})) || !runs(git(source).args({"-c", "user.name=B", "-c", "user.email=b@e", "commit", "-qm", "b"})) ||
      !runs(git(source).args({"repack", "-adq"})))
    return state.SkipWithError("no pack made");
  stdfs::path pack;
  for (const auto& e : stdfs::directory_iterator(source / ".git/objects/pack"))
    if (e.path().extension() == ".pack") pack = e.path();
  const stdfs::path index = stdfs::path(pack).replace_extension(".idx");
  const stdfs::path users = root / "users.git", own = root / "own.git";
  for (const auto& store : {users, own})
    if (!runs(git(root.path()).args({"init", "-q", "--bare", store.string()}))) return state.SkipWithError("no store");
  const std::string profile = fmt::format(
      "(version 1)\n(allow default)\n(deny file-write*)\n(allow file-write* (subpath \"{0}\"))\n"
      "(deny file-write* (literal \"{1}/HEAD\"))",
      root.path().string(), users.string());
  const std::string program = (engine_build_folder() / "pk-sandbox-exec").string();
  compare(
      state,
      [&](bool checked, int) {
        const stdfs::path folder = (checked ? users : own) / "objects/pack";
        process::Command command(program);
        command.args({"-p", profile, "/bin/sh", "-c", "mv tmp_pack_b \"$1.pack\" && mv tmp_idx_b \"$1.idx\"", "sh",
                      pack.stem().string()})
            .cwd(folder.string());
        return runs(std::move(command));
      },
      [&](bool checked, int) {
        const stdfs::path folder = (checked ? users : own) / "objects/pack";
        std::error_code ec;
        for (const char* ext : {".pack", ".idx"}) stdfs::remove(folder / (pack.stem().string() + ext), ec);
        stdfs::copy_file(pack, folder / "tmp_pack_b", stdfs::copy_options::overwrite_existing, ec);
        stdfs::copy_file(index, folder / "tmp_idx_b", stdfs::copy_options::overwrite_existing, ec);
      });
  state.counters["pack_mb"] = static_cast<double>(stdfs::file_size(pack)) / (1 << 20);
}

BENCHMARK(BM_GitStatus)->Unit(benchmark::kMillisecond)->Iterations(100)->UseManualTime();
BENCHMARK(BM_GitCommit)->Unit(benchmark::kMillisecond)->Iterations(100)->UseManualTime();
BENCHMARK(BM_WallsStart)->Unit(benchmark::kMillisecond)->Iterations(100)->UseManualTime();
BENCHMARK(BM_ServiceWallsStart)->Unit(benchmark::kMillisecond)->Iterations(100)->UseManualTime();
BENCHMARK(BM_EngineStepStart)->Unit(benchmark::kMillisecond)->Iterations(100)->UseManualTime();
BENCHMARK(BM_HookWallsStart)->Unit(benchmark::kMillisecond)->Iterations(100)->UseManualTime();
BENCHMARK(BM_EngineGitStatus)->Unit(benchmark::kMillisecond)->Iterations(100)->UseManualTime();
BENCHMARK(BM_EngineGitCommit)->Unit(benchmark::kMillisecond)->Iterations(100)->UseManualTime();
BENCHMARK(BM_EngineStatusRefresh)->Unit(benchmark::kMillisecond)->Iterations(100)->UseManualTime();
BENCHMARK(BM_EngineGitCommand)->Unit(benchmark::kMillisecond)->Iterations(100)->UseManualTime();
BENCHMARK(BM_EngineTurnCheckpoints)->Arg(100)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(30)->UseManualTime();
BENCHMARK(BM_EngineCommitStaging)->Arg(100)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(30)->UseManualTime();
BENCHMARK(BM_EngineTurnGit)->Arg(100)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();
BENCHMARK(BM_RunWallsMaking)->Arg(100)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();
BENCHMARK(BM_NestedGitSearch)->Args({100, 0})->Args({20000, 0})->Args({20000, 1})->Args({20000, 2})->Args({20000, 3})->Unit(benchmark::kMillisecond)->Iterations(200)->UseManualTime();
BENCHMARK(BM_HomeWorkspaceWallsStart)->Arg(0)->Arg(300)->Unit(benchmark::kMillisecond)->Iterations(100)->UseManualTime();
BENCHMARK(BM_HomeWorkspaceMakeFolders)->Unit(benchmark::kMillisecond)->Iterations(30)->UseManualTime();
BENCHMARK(BM_HomeWorkspaceGitAdd)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(30)->UseManualTime();
BENCHMARK(BM_PackIntoUsersStore)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
