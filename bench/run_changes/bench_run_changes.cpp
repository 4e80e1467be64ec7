// What a run's end costs on a repository of 20,000 files whose run changes 200: the "before" and
// "after" checkpoints, the git change snapshot and the checkpoint diff with its change list, in
// one run, beside the floor of plain `git add -A && git write-tree` on a copy of the repository
// (its index put back before each round, so both hash the same 200 files).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>  // the engine state holds JSON values by value

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/process/process.hpp"
#include "engine/src/coding_git/change_list.hpp"
#include "engine/src/coding_git/checkpoints.hpp"
#include "engine/src/coding_git/git_config_pins.hpp"
#include "engine/src/coding_git/workspace_sync.hpp"
#include "engine/src/rt/race.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace cg = pellakin::coding_git;
namespace process = pellakin::process;
namespace rt = pellakin::rt;

void run_git(const stdfs::path& folder, std::vector<std::string> args) {
  process::Command command("git");
  command.args({"-c", "user.name=Bench", "-c", "user.email=bench@example.com", "-c", "init.defaultBranch=main", "-c",
                "gc.auto=0"})
      .args(args)
      .cwd(folder.string())
      .env("GIT_CONFIG_NOSYSTEM", "1")
      .env("GIT_CONFIG_GLOBAL", "/dev/null");
  auto out = process::run(command);
  if (!out || !out->status.success()) throw std::runtime_error("git " + args.front() + " failed");
}

struct BenchRepo {
  stdfs::path root;
  stdfs::path repo, copy, data;
  BenchRepo() {
    char pattern[] = "/tmp/pk-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    repo = root / "repo";
    copy = root / "copy";
    data = root / "data";
    for (int i = 0; i < 20000; ++i) {
      stdfs::path file = repo / fmt::format("d{}/e{}/f{}.txt", i % 50, (i / 50) % 20, i);
      stdfs::create_directories(file.parent_path());
      std::ofstream(file) << fmt::format("line {}\nanother line of file {}\n", i, i);
    }
    run_git(repo, {"init", "-q"});
    run_git(repo, {"add", "-A"});
    run_git(repo, {"commit", "-q", "-m", "files"});
    run_git(repo, {"gc", "-q"});  // packed, as a repository of that size is
    // An index written in the same second as its files marks them all for re-reading; one that
    // is up to date, as a repository in use has, does not.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    run_git(repo, {"update-index", "-q", "--refresh"});
    change_files();
    process::Command cp("cp");
    cp.args({"-a", repo.string(), copy.string()});
    auto copied = process::run(cp);
    if (!copied || !copied->status.success()) {
      throw std::runtime_error("cp failed: " + (copied ? copied->err : copied.error()));
    }
    // The copy's index learns its files' new inodes once, as a repository in use has.
    run_git(copy, {"update-index", "-q", "--refresh"});
    stdfs::copy_file(copy / ".git" / "index", root / "index.orig");
  }
  // 200 of the files, one in a hundred, get one more line.
  void change_files() {
    for (int i = 0; i < 20000; i += 100) {
      std::ofstream(repo / fmt::format("d{}/e{}/f{}.txt", i % 50, (i / 50) % 20, i), std::ios::app) << "changed\n";
    }
  }
  ~BenchRepo() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
};

BenchRepo& bench_repo() {
  static BenchRepo r;
  return r;
}

rt::Task<std::pair<pellakin::Result<cg::Checkpoint>, std::optional<cg::GitSnapshot>>> start_of_run(
    std::string folder, stdfs::path private_dir) {
  auto filters = co_await cg::git_filter_config(folder);
  auto checkpointing = cg::create_task_checkpoint(folder, filters, "bench", 1, "before", private_dir);
  auto snapping = cg::git_change_snapshot(folder, filters);
  auto both = rt::all(std::move(checkpointing), std::move(snapping));
  auto [before, start] = co_await std::move(both);
  co_return std::pair{std::move(before), std::move(start)};
}

void BM_RunEndOverhead(benchmark::State& state) {
  BenchRepo& r = bench_repo();
  const std::string folder = r.repo.string();
  const stdfs::path private_dir = cg::checkpoint_index_dir(r.data);
  std::size_t listed = 0;
  double start_ms = 0, after_ms = 0, diff_ms = 0;
  auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  };
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // As the run does it: the "before" checkpoint and the start snapshot side by side.
    auto [before, start] = rt::block_on(start_of_run(folder, private_dir));
    start_ms += since(t0);
    state.PauseTiming();
    r.change_files();  // the run's own work
    state.ResumeTiming();
    auto t1 = std::chrono::steady_clock::now();
    // The run reads the filter options again after the turn.
    auto filters = rt::block_on(cg::git_filter_config(folder));
    auto after = rt::block_on(cg::create_task_checkpoint(folder, filters, "bench", 1, "after", private_dir));
    if (!before || !start || !after) {
      state.SkipWithError("a checkpoint or the snapshot failed");
      return;
    }
    after_ms += since(t1);
    auto t2 = std::chrono::steady_clock::now();
    auto diff = rt::block_on(
        cg::checkpoint_diff(folder, filters.value_or(cg::GitOverrides{}), before->commit, after->commit, after->head));
    if (!diff) {
      state.SkipWithError("the diff failed");
      return;
    }
    auto answer = cg::changes_from_checkpoint_diff(*start, *diff);
    diff_ms += since(t2);
    if (auto* list = std::get_if<std::optional<pellakin::run::TaskChanges>>(&answer); list && *list) {
      listed = (*list)->files.size();
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.SetLabel(fmt::format("{} files listed; before and snapshot {:.0f} ms, after {:.0f} ms, diff {:.0f} ms", listed,
                             start_ms / n, after_ms / n, diff_ms / n));
}
BENCHMARK(BM_RunEndOverhead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_AddAndWriteTreeFloor(benchmark::State& state) {
  BenchRepo& r = bench_repo();
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::copy_file(r.root / "index.orig", r.copy / ".git" / "index", stdfs::copy_options::overwrite_existing);
    state.ResumeTiming();
    run_git(r.copy, {"add", "-A"});
    run_git(r.copy, {"write-tree"});
  }
}
BENCHMARK(BM_AddAndWriteTreeFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
