// Reading 200 MiB of generated Claude Code logs in 400 files into an empty time.db, pass after
// pass until nothing is left, then one pass with nothing new. Reports the wall time, the peak
// resident size and the longest and mean write-lock hold of one file's transaction.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "base/testing/temp_dir.hpp"
#include "desktop/src/agents/session_files.hpp"
#include "desktop/src/time/store/time_store.hpp"
#include "desktop/src/tracker/agent_ingest/agent_ingest.hpp"

namespace pk = pellakin;
namespace agents = pk::desktop::agents;

namespace {

constexpr int kBenchFiles = 400;
constexpr std::size_t kBenchFileBytes = 512 * 1024;

void write_bench_logs(const std::filesystem::path& home) {
  std::string body;
  int64_t second = 0;
  while (body.size() < kBenchFileBytes) {
    const auto ts = std::to_string(10 + second / 3600 % 10) + ":" + std::to_string(10 + second / 60 % 50) + ":" +
                    std::to_string(10 + second % 50);
    body += R"({"type":"user","timestamp":"2026-01-02T)" + ts + R"(Z","cwd":"/w/p","gitBranch":"main",)"
            R"("message":{"content":[{"type":"text","text":")" + std::string(300, 'q') + "\"}]}}\n";
    body += R"({"type":"assistant","timestamp":"2026-01-02T)" + ts + R"(Z","cwd":"/w/p","requestId":"r)" +
            std::to_string(second) + R"(","message":{"id":"m)" + std::to_string(second) +
            R"(","model":"claude-x","usage":{"input_tokens":10,"output_tokens":50,"cache_read_input_tokens":900},)"
            R"("content":[{"type":"text","text":")" + std::string(600, 'a') + "\"}]}}\n";
    ++second;
  }
  for (int f = 0; f < kBenchFiles; ++f) {
    auto dir = home / ".claude/projects" / ("p" + std::to_string(f % 20));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / ("s" + std::to_string(f) + ".jsonl"), std::ios::binary) << body;
  }
}

struct ApplyTimes {
  double longest_ms = 0, total_ms = 0;
  int files = 0;
};

// Applies the batch one file at a time so each file's transaction is timed on its own.
bool apply_timed(pk::desktop::time::TimeStore& store, agents::IngestBatch& batch, ApplyTimes& times) {
  bool ok = true;
  for (auto& file : batch.files) {
    agents::IngestBatch one;
    one.files.push_back(std::move(file));
    const auto t0 = std::chrono::steady_clock::now();
    ok = pk::desktop::tracker::agent_ingest_step(store, one) && ok;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    times.longest_ms = std::max(times.longest_ms, ms);
    times.total_ms += ms;
    ++times.files;
  }
  agents::IngestBatch gone;
  gone.gone = batch.gone;
  return pk::desktop::tracker::agent_ingest_step(store, gone) && ok;
}

void BM_AgentIngestFirstPassesThenNothingNew(benchmark::State& state) {
  pk::testing::TempDir home, data;
  write_bench_logs(home.path());
  auto clock = std::make_shared<pk::desktop::time::SystemClock>();
  auto opened = pk::desktop::time::open_time_store({data.path(), home.path().string(), "bench", clock});
  if (!opened) {
    state.SkipWithError(opened.error().display().c_str());
    return;
  }
  auto store = std::move(*opened);
  double first_ms = 0, idle_ms = 0;
  int passes = 0;
  ApplyTimes times;
  for (auto _ : state) {
    agents::IngestState view;
    const auto t0 = std::chrono::steady_clock::now();
    while (true) {
      agents::IngestCounters counters;
      auto batch = agents::run_ingest_pass(home.path().string(), std::move(view), 1, counters);
      view = batch.state;
      ++passes;
      if (!apply_timed(*store, batch, times)) state.SkipWithError("apply failed");
      if (!batch.more_to_read) break;
    }
    const auto t1 = std::chrono::steady_clock::now();
    agents::IngestCounters counters;
    auto idle = agents::run_ingest_pass(home.path().string(), std::move(view), 1, counters);
    if (!idle.files.empty()) state.SkipWithError("a pass with nothing new found files");
    idle_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count();
    first_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["first_ms"] = first_ms;
  state.counters["passes"] = passes;
  state.counters["idle_pass_ms"] = idle_ms;
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["lock_max_ms"] = times.longest_ms;
  state.counters["lock_mean_ms"] = times.files ? times.total_ms / times.files : 0;
  pk::desktop::time::close_time_store(std::move(store));
}

}  // namespace

BENCHMARK(BM_AgentIngestFirstPassesThenNothingNew)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
