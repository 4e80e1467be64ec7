// Quick-open ranking of a 25,000-file list per keystroke, beside `fzf --filter` over the same
// list in the same run (fzf's figure includes starting the program and reading the list).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "engine/src/workspace/fuzzy_rank.hpp"

namespace {

using pellakin::workspace::FileEntry;

// A repository-shaped list: nested folders, mixed case, a few common names.
const std::vector<std::string>& bench_paths() {
  static const std::vector<std::string> paths = [] {
    const char* tops[] = {"src", "lib", "docs", "tests", "packages", "tools", "web", "server"};
    const char* mids[] = {"core", "ui", "net", "Storage", "auth", "MainWindow", "utils", "render", "api", "model"};
    const char* names[] = {"main", "index", "config", "Handler", "service", "reader", "writer", "parser", "view", "state"};
    const char* exts[] = {"rs", "ts", "cpp", "hpp", "py", "md", "json", "go"};
    std::vector<std::string> out;
    for (int i = 0; out.size() < 25000; ++i) {
      out.push_back(fmt::format("{}/{}/{}{}/{}_{}.{}", tops[i % 8], mids[(i / 8) % 10], mids[(i / 80) % 10], i / 800,
                                names[(i / 7) % 10], i, exts[(i / 3) % 8]));
    }
    return out;
  }();
  return paths;
}

const std::vector<FileEntry>& bench_entries() {
  static const std::vector<FileEntry> entries = [] {
    std::vector<FileEntry> out;
    for (const auto& p : bench_paths()) out.push_back(pellakin::workspace::make_file_entry(p));
    return out;
  }();
  return entries;
}

const char* bench_queries[] = {"m", "main", "srcmain", "MainWindow/handler", "zzz"};

void BM_RankWorkspaceFiles(benchmark::State& state) {
  const auto& entries = bench_entries();
  const char* query = bench_queries[state.range(0)];
  std::size_t found = 0;
  for (auto _ : state) {
    auto ranked = pellakin::workspace::rank_workspace_files(entries, query, 50);
    found = ranked.size();
    benchmark::DoNotOptimize(ranked);
  }
  state.SetLabel(fmt::format("'{}' -> {}", query, found));
}
BENCHMARK(BM_RankWorkspaceFiles)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_FzfFilter(benchmark::State& state) {
  const char* path_env = std::getenv("PATH");
  auto fzf = pellakin::process::find_executable("fzf", path_env ? path_env : "");
  if (!fzf) {
    state.SkipWithError("fzf is not installed");
    return;
  }
  std::string list;
  for (const auto& p : bench_paths()) list += p + "\n";
  const char* query = bench_queries[state.range(0)];
  for (auto _ : state) {
    pellakin::process::Command command{std::string(*fzf)};
    command.args({"--filter", query}).std_in(pellakin::process::Stdio::pipe).std_out(pellakin::process::Stdio::pipe);
    pellakin::process::RunOptions options;
    options.input = list;
    auto out = pellakin::process::run(std::move(command), options);
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(fmt::format("'{}'", query));
}
BENCHMARK(BM_FzfFilter)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
