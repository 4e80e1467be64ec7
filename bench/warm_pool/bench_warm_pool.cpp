// Start latency of a chat's second turn: a fresh claude program (the scripted one, with a 300 ms
// start-up) against the program parked by the first turn and taken from the warm pool. Timed
// from the start of the turn to the first line of its output.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/pipeline/steer.hpp"
#include "engine/src/turn/steer_channel.hpp"
#include "engine/src/turn/warm_pool.hpp"

namespace pk = pellakin;
using Clock = std::chrono::steady_clock;

namespace {

struct Setup {
  pk::testing::TempDir dir;
  pk::core::CorePtr core = std::make_shared<pk::core::Core>();
  Setup() {
    ::signal(SIGPIPE, SIG_IGN);
    dir.write("scenario.json", R"({"session_id": "s", "startup_ms": 300, "steps": [{"text": "hi"}, {"done": {}}]})");
  }
  pk::process::Command command() const {
    pk::process::Command c(std::string(PELLAKIN_FAKES_DIR) + "/fake_claude");
    c.args({"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--model", "opus"});
    c.env("PK_FAKE_KEEP_ALIVE", "1")
        .env("PK_FAKE_SCENARIO", (dir / "scenario.json").string())
        .std_in(pk::process::Stdio::pipe)
        .std_out(pk::process::Stdio::pipe)
        .std_err(pk::process::Stdio::null);
    return c;
  }
};

std::unique_ptr<pk::turn::WarmProcess> start(const pk::process::Command& cmd) {
  auto child = cmd.spawn();
  if (!child) return nullptr;
  auto p = std::make_unique<pk::turn::WarmProcess>();
  p->process_group = child->pgid();
  p->stdin = pk::turn::StdinHandle::make(std::move(child->stdin_pipe()));
  p->reader = std::make_unique<pk::turn::LineReader>(
      boost::asio::posix::stream_descriptor(pk::rt::executor(), child->stdout_pipe().release()));
  p->child = std::move(*child);
  return p;
}

// Writes the prompt; gives the time to the first output line, then reads to the result.
pk::rt::Task<Clock::duration> turn(pk::core::Core& core, pk::turn::WarmProcess& p, Clock::time_point began) {
  std::vector<pk::pipeline::ImageBlock> none;
  pk::turn::open_steer_channel(core, "b#1", p.stdin, pk::pipeline::steer_message_json("go", none));
  std::optional<Clock::duration> first;
  for (;;) {
    auto line = co_await p.reader->read_next_line();
    auto* text = std::get_if<std::string>(&line);
    if (!text) break;
    if (!first) first = Clock::now() - began;
    auto v = pk::json::parse(*text);
    if (v && v->is_object() && v->value("type", "") == "result") break;
  }
  pk::turn::close_steer_channel(core, "b#1", false, true);
  co_return first.value_or(Clock::duration::zero());
}

void BM_SecondTurnFreshProgram(benchmark::State& state) {
  Setup s;
  auto cmd = s.command();
  for (auto _ : state) {
    auto began = Clock::now();
    auto p = start(cmd);
    auto took = pk::rt::block_on(turn(*s.core, *p, began));
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    pk::rt::block_on(pk::turn::stop_warm_process(*p));
  }
}

void BM_SecondTurnWarmProgram(benchmark::State& state) {
  Setup s;
  auto cmd = s.command();
  auto fp = pk::turn::command_fingerprint(cmd);
  pk::core::WarmProcessKey key{"bench", 1};
  for (auto _ : state) {
    state.PauseTiming();
    auto first = start(cmd);
    (void)pk::rt::block_on(turn(*s.core, *first, Clock::now()));
    pk::turn::park_warm_process(*s.core, key, fp, "s", std::move(first));
    state.ResumeTiming();
    auto began = Clock::now();
    auto taken = pk::rt::block_on(pk::turn::take_warm_process(s.core, key, fp.value, "s"));
    if (!taken) {
      state.SkipWithError("the parked program was not handed over");
      break;
    }
    auto took = pk::rt::block_on(turn(*s.core, *taken->process, began));
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    pk::rt::block_on(pk::turn::stop_warm_process(*taken->process));
  }
}

}  // namespace

BENCHMARK(BM_SecondTurnFreshProgram)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SecondTurnWarmProgram)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
