// What a run's end costs on a repository of 20,000 files with 200 changed: the "before" and
// "after" checkpoints, the git change snapshot and the checkpoint diff with its change list, in
// one run, beside the floor of plain `git add -A && git write-tree` on a copy of the repository
// (its index put back before each round, so both hash the same 200 files).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/process/process.hpp"
#include "engine/src/coding_git/change_list.hpp"
#include "engine/src/coding_git/checkpoints.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace cg = pellakin::coding_git;
namespace process = pellakin::process;
namespace rt = pellakin::rt;

void run_git(const stdfs::path& folder, std::vector<std::string> args) {
  process::Command command("git");
  command.args({"-c", "user.name=Bench", "-c", "user.email=bench@example.com", "-c", "init.defaultBranch=main"})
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
    for (int i = 0; i < 20000; i += 100) {
      std::ofstream(repo / fmt::format("d{}/e{}/f{}.txt", i % 50, (i / 50) % 20, i), std::ios::app) << "changed\n";
    }
    stdfs::copy(repo, copy, stdfs::copy_options::recursive);
    stdfs::copy_file(copy / ".git" / "index", root / "index.orig");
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

void BM_RunEndOverhead(benchmark::State& state) {
  BenchRepo& r = bench_repo();
  const std::string folder = r.repo.string();
  const stdfs::path private_dir = cg::checkpoint_index_dir(r.data);
  std::size_t listed = 0;
  for (auto _ : state) {
    auto before = rt::block_on(cg::create_task_checkpoint(folder, std::nullopt, "bench", 1, "before", private_dir));
    auto start = rt::block_on(cg::git_change_snapshot(folder, std::nullopt));
    auto after = rt::block_on(cg::create_task_checkpoint(folder, std::nullopt, "bench", 1, "after", private_dir));
    if (!before || !start || !after) {
      state.SkipWithError("a checkpoint or the snapshot failed");
      return;
    }
    auto diff = rt::block_on(cg::checkpoint_diff(folder, {}, before->commit, after->commit, after->head));
    if (!diff) {
      state.SkipWithError("the diff failed");
      return;
    }
    auto answer = cg::changes_from_checkpoint_diff(*start, *diff);
    if (auto* list = std::get_if<std::optional<pellakin::run::TaskChanges>>(&answer); list && *list) {
      listed = (*list)->files.size();
    }
  }
  state.SetLabel(fmt::format("{} files listed", listed));
}
BENCHMARK(BM_RunEndOverhead)->Unit(benchmark::kMillisecond)->UseRealTime();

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
BENCHMARK(BM_AddAndWriteTreeFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
