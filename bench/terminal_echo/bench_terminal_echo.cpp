// Keystroke echo of a chat terminal: from `terminal_write` of one character to the
// `terminal://output` event that carries it back, p50 and p99 over 200 keys, beside the 16 ms
// batching window that bounds it from below.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "engine/src/workspace/terminal_session.hpp"
#include "engine/testing/test_engine.hpp"

namespace {

using Clock = std::chrono::steady_clock;

bool echo_arrived(pellakin::testing::TestEngine& engine, const std::string& id, char key) {
  for (const auto& e : engine.events("terminal://output")) {
    if (e["terminalId"] == id && e["data"].get<std::string>().find(key) != std::string::npos) return true;
  }
  return false;
}

void BM_TerminalKeystrokeEcho(benchmark::State& state) {
  pellakin::testing::TestEngine engine;
  ::setenv("HOME", engine.dir().path().c_str(), 1);
  ::setenv("SHELL", "/bin/sh", 1);
  engine.add_agent("bench");
  engine.exec(R"(UPDATE agents SET coding_json = '{"enabled":true,"terminal":true}' WHERE id = 'bench')");
  auto id = pellakin::workspace::terminal_open(engine.core(), "bench", std::nullopt, 80, 24);
  if (!id) {
    state.SkipWithError(id.error().c_str());
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the prompt
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      engine.clear_events();
      char key = static_cast<char>('a' + i % 26);
      auto start = Clock::now();
      (void)pellakin::workspace::terminal_write(*engine.core(), *id, std::string(1, key));
      while (!echo_arrived(engine, *id, key) && Clock::now() - start < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
  state.counters["batch_window_ms"] = 16;
  (void)pellakin::workspace::terminal_close(*engine.core(), *id);
}
BENCHMARK(BM_TerminalKeystrokeEcho)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
