// The tracker's front-app sample with a 256-character title, and the title scrub alone, in
// rounds of 1,000; "s_per_sample" is to be read beside the 10 s tick a sample runs in.
#include <benchmark/benchmark.h>

#include <string>

#include "desktop/src/tracker/sampler/front_sampler.hpp"
#include "desktop/src/tracker/sampler/scripted_platform_test.hpp"
#include "desktop/src/tracker/front_texts.hpp"

namespace pk = pellakin;
namespace tracker = pk::desktop::tracker;

namespace {

constexpr int kSamplesPerRound = 1'000;

// Mail, card-like digits and a token among plain words: every scrub rule has work to do.
std::string bench_title() {
  std::string title = "Invoice 1234567 for bob@example.com re: ghp_abcdefghijklmnopqrstuvwxyz0123456789 ";
  while (title.size() < 256) title += "quarterly planning notes ";
  title.resize(256);
  return title;
}

void report_rounds(benchmark::State& state) {
  const double samples = static_cast<double>(state.iterations()) * kSamplesPerRound;
  state.counters["s_per_sample"] = benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FrontSample(benchmark::State& state) {
  tracker::ScriptedTrackerPlatform platform;
  platform.front = tracker::FrontSample{"com.example.Editor", "Editor", bench_title(),
                                        "file:///home/bench/Projects/app/notes.txt", std::nullopt, std::nullopt};
  tracker::ActivityState activity;
  activity.home_folder = "/home/bench";
  activity.accessibility_trusted = true;
  uint64_t mono = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSamplesPerRound; ++i) {
      auto sample = tracker::sample_frontmost(activity, platform, nullptr, mono += 10'000);
      benchmark::DoNotOptimize(sample);
    }
  }
  report_rounds(state);
}
BENCHMARK(BM_FrontSample)->Unit(benchmark::kMillisecond);

void BM_ScrubTitle(benchmark::State& state) {
  const std::string title = bench_title();
  for (auto _ : state) {
    for (int i = 0; i < kSamplesPerRound; ++i) {
      auto scrubbed = tracker::scrub_title(title);
      benchmark::DoNotOptimize(scrubbed);
    }
  }
  report_rounds(state);
}
BENCHMARK(BM_ScrubTitle)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
