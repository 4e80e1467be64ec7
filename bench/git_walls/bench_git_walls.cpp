// What the walls cost the engine's git: `git status` and `git commit` on a repository of 10,000
// files, started as the engine's own child beside inside the walls a sandboxed run of that
// folder has (the sandbox program with the run's profile), p50 of repeated runs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "base/process/process.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/sandbox/check.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace cg = pellakin::coding_git;
namespace process = pellakin::process;
namespace sandbox = pellakin::sandbox;

void walls_git(const stdfs::path& folder, std::vector<std::string> args) {
  process::Command command("git");
  command.args({"-c", "user.name=Bench", "-c", "user.email=bench@example.com", "-c", "init.defaultBranch=main"})
      .args(args)
      .cwd(folder.string())
      .env("GIT_CONFIG_NOSYSTEM", "1");
  auto out = process::run(command);
  if (!out || !out->status.success()) throw std::runtime_error("git " + args.front() + " failed");
}

struct WallsRepo {
  stdfs::path root, repo;
  std::optional<sandbox::Sandboxed> walls;
  WallsRepo() {
    char pattern[] = "/tmp/pk-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    repo = root / "repo";
    for (int i = 0; i < 10000; ++i) {
      stdfs::path file = repo / fmt::format("d{}/e{}/f{}.txt", i % 50, (i / 50) % 20, i);
      stdfs::create_directories(file.parent_path());
      std::ofstream(file) << fmt::format("line {}\n", i);
    }
    walls_git(repo, {"init", "-q"});
    walls_git(repo, {"add", "-A"});
    walls_git(repo, {"commit", "-q", "-m", "files"});
    walls_git(repo, {"status", "--porcelain"});  // the index refreshed once, as the chat's status keeps it
    auto env = sandbox::SandboxEnv::from_process((root / "data").string());
    env.login_path = "/usr/bin:/bin";
    // The sandbox program of the same build: <build>/engine beside <build>/bench/git_walls.
    std::error_code ec;
    env.sandbox_program =
        (stdfs::read_symlink("/proc/self/exe", ec).parent_path().parent_path().parent_path() / "engine" / "pk-sandbox-exec")
            .string();
    sandbox::SandboxAgent agent{"bench", "claude", repo.string(), {}, std::nullopt, "edit", true, true};
    auto placed = sandbox::prepare_check_sandbox(env, agent, sandbox::AgentClass::Local, {}, repo.string());
    if (auto* inside = std::get_if<sandbox::Sandboxed>(&placed)) walls = *inside;
  }
  ~WallsRepo() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
  process::Command git(bool walled) const {
    process::Command command = walled ? sandbox::sandbox_command(walls->program, "/usr/bin/git", walls->profile)
                                      : process::Command("/usr/bin/git");
    command.args(cg::git_fixed_options(false))
        .args({"-c", "user.name=Bench", "-c", "user.email=bench@example.com", "-c", "gc.auto=0"})
        .cwd(repo.string())
        .env("GIT_CONFIG_NOSYSTEM", "1");
    return command;
  }
};

WallsRepo& walls_repo() {
  static WallsRepo* repo = new WallsRepo();
  return *repo;
}

double walls_p50(const std::vector<double>& v) {
  std::vector<double> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  return sorted.empty() ? 0 : sorted[sorted.size() / 2];
}

void BM_GitStatus(benchmark::State& state) {
  WallsRepo& r = walls_repo();
  const bool walled = state.range(0) != 0;
  if (walled && !r.walls) {
    state.SkipWithError("the sandbox does not work here");
    return;
  }
  for (auto _ : state) {
    process::Command command = r.git(walled);
    command.args({"status", "--porcelain=v2", "--branch", "-z", "-uall", "--ignore-submodules=all"});
    auto out = process::run(command);
    if (!out || !out->status.success()) state.SkipWithError("git status failed");
  }
}

void BM_GitCommit(benchmark::State& state) {
  WallsRepo& r = walls_repo();
  const bool walled = state.range(0) != 0;
  if (walled && !r.walls) {
    state.SkipWithError("the sandbox does not work here");
    return;
  }
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(r.repo / "d0/e0/f0.txt") << "round " << round++ << "\n";
    state.ResumeTiming();
    process::Command command = r.git(walled);
    command.args({"commit", "-q", "-a", "-m", "round"});
    auto out = process::run(command);
    if (!out || !out->status.success()) state.SkipWithError("git commit failed");
  }
}

BENCHMARK(BM_GitStatus)->ArgName("walled")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)
    ->ComputeStatistics("p50", walls_p50)->ReportAggregatesOnly(true);
BENCHMARK(BM_GitCommit)->ArgName("walled")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)
    ->ComputeStatistics("p50", walls_p50)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
