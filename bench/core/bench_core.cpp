// Event hub publishing (one publisher, with and without live readers) and the trace reader over
// a full set of rotated trace files.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/async/strand.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/event_hub.hpp"
#include "engine/src/core/trace_log.hpp"

namespace pellakin::core {
namespace {

// A typical small event: a task update.
Json task_payload(int64_t i) {
  return Json{{"id", i}, {"agentId", "agent-7f3a"}, {"status", "running"}, {"threadId", 12}, {"costUsd", 0.0123},
              {"prompt", "Look at the failing test in the parser and fix it"}};
}

void BM_PublishEvents(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  EventHub hub;
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::vector<std::unique_ptr<EventSubscription>> subs;
  for (int r = 0; r < readers; ++r) {
    subs.push_back(hub.subscribe());
    auto* sub = subs.back().get();
    // Parameters, not captures: the lambda object is gone once the call returns, its
    // coroutine frame keeps only copies of the parameters.
    async::spawn(
        io.get_executor(),
        [](EventSubscription* sub, std::atomic<bool>* stop, std::atomic<uint64_t>* received) -> rt::Task<void> {
          while (!stop->load(std::memory_order_relaxed)) {
            co_await sub->recv();
            received->fetch_add(1, std::memory_order_relaxed);
          }
        }(sub, &stop, &received));
  }
  std::thread runner([&] { io.run(); });
  int64_t i = 0;
  for (auto _ : state) hub.publish("agent://task", task_payload(++i));
  state.SetItemsProcessed(state.iterations());
  stop = true;
  // Wake every reader once more so it sees the stop and its task ends; the context then runs out
  // of work. (Stopping it instead would leave the readers' frames to be destroyed after the
  // subscriptions they wait on.)
  hub.publish("agent://task", task_payload(0));
  guard.reset();
  runner.join();
  subs.clear();
  state.counters["received"] = static_cast<double>(received.load());
}
BENCHMARK(BM_PublishEvents)->Arg(0)->Arg(4)->ArgName("subscribers")->UseRealTime();

struct TraceFiles {
  testing::TempDir dir;
  Core core;
  // Four files of 5 MiB each. With `valid_per_file` set, each file ends with that many valid
  // lines and holds lines that do not parse before them, so the reader must walk all four.
  explicit TraceFiles(std::optional<int> valid_per_file) {
    core.data_dir = dir.path();
    int64_t at = 1'700'000'000'000;
    for (int n = 3; n >= 0; --n) {
      std::ofstream out(trace_log_path(dir.path(), n), std::ios::binary);
      std::size_t size = 0;
      std::vector<std::string> lines;
      while (size < trace_rotate_bytes) {
        std::string line = trace_line_json({++at, "task.end", std::string("agent-7f3a"),
                                            "task " + std::to_string(at % 100000) + " done after 3 turns"}) + "\n";
        size += line.size();
        lines.push_back(std::move(line));
      }
      if (valid_per_file) {
        for (std::size_t k = 0; k + *valid_per_file < lines.size(); ++k) lines[k][0] = '#';
      }
      for (const auto& l : lines) out << l;
    }
  }
};

void BM_ReadTrace(benchmark::State& state) {
  std::optional<int> valid;
  if (state.range(0) > 0) valid = static_cast<int>(state.range(0));
  TraceFiles files(valid);
  for (auto _ : state) {
    auto lines = read_trace_lines(files.core, 1000);
    if (!lines || lines->size() != 1000) state.SkipWithError("short read");
    benchmark::DoNotOptimize(lines);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
// 0: every line valid (the newest file serves all 1,000); 250: each file gives 250.
BENCHMARK(BM_ReadTrace)->Arg(0)->Arg(250)->ArgName("valid_per_file")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pellakin::core

BENCHMARK_MAIN();
