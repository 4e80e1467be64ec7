// The engine's own share of one transcription: voice_transcribe's path (settings, checks, the
// run folder, the child, reading its text, clean-up) on a 3-second clip with a scripted
// whisper-cli that answers at once, beside a bare start of the same script with the same
// arguments. p50 and p99 over 200 calls each.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/crypto/base64.hpp"
#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "bench/timing.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/voice/ear_segmenter.hpp"
#include "engine/src/voice/transcribe.hpp"

namespace pk = pellakin;

namespace {

std::string bench_le32(uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8 & 0xff), static_cast<char>(v >> 16 & 0xff),
          static_cast<char>(v >> 24 & 0xff)};
}

// 3 s of 16 kHz mono 16-bit PCM.
std::string three_second_clip() {
  std::string fmt = std::string("fmt ") + bench_le32(16) + std::string("\x01\x00\x01\x00", 4) + bench_le32(16000) +
                    bench_le32(32000) + std::string("\x02\x00\x10\x00", 4);
  std::string data = "data" + bench_le32(96000) + std::string(96000, '\0');
  return pk::crypto::base64_encode("RIFF" + bench_le32(static_cast<uint32_t>(4 + fmt.size() + data.size())) + "WAVE" +
                                   fmt + data);
}

struct VoiceBench {
  pk::testing::TempDir dir;
  pk::core::CorePtr core = std::make_shared<pk::core::Core>();
  std::filesystem::path model;
  VoiceBench() {
    ::signal(SIGPIPE, SIG_IGN);
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_symlink(std::filesystem::path(PELLAKIN_FAKES_DIR) / "fake_whisper_cli", dir / "bin" / "whisper-cli");
    ::unsetenv("PK_FAKE_VOICE_LOG");
    ::unsetenv("PK_FAKE_VOICE_MODE");
    core->data_dir = dir.path();
    core->db = std::move(pk::db::open_database(dir / "pellakin.sqlite3").value());
    core->child_path.with([&](auto& p) { p = (dir / "bin").string() + ":/usr/bin:/bin"; });
    model = dir / "models" / "whisper" / "ggml-base.bin";
    std::filesystem::create_directories(model.parent_path());
    std::ofstream(model).close();
    std::filesystem::resize_file(model, 148897792);
  }
};

void BM_VoiceTranscribe(benchmark::State& state) {
  VoiceBench b;
  const std::string clip = three_second_clip();
  for (auto _ : state) {
    auto r = pk::rt::block_on(pk::voice::transcribe_audio(b.core, clip, std::nullopt, std::chrono::seconds(120),
                                                          std::chrono::seconds(60)));
    if (!r) return state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r->text);
  }
}

void BM_BareFakeStart(benchmark::State& state) {
  VoiceBench b;
  std::filesystem::path folder = b.dir / "run";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "in.wav") << three_second_clip();
  for (auto _ : state) {
    pk::process::Command c((b.dir / "bin" / "whisper-cli").string());
    c.args({"-m", b.model.string(), "-f", (folder / "in.wav").string(), "-l", "auto", "-nt", "-np", "-otxt", "-of",
            (folder / "out").string()});
    c.cwd(folder.string());
    auto out = pk::process::run(std::move(c));
    if (!out || !out->status.success()) return state.SkipWithError("the fake did not run");
  }
}

// 200 single calls, told as their p50 and p99.
void two_hundred_calls(benchmark::internal::Benchmark* b) {
  b->Iterations(1)
      ->Repetitions(200)
      ->ComputeStatistics("p50", [](const std::vector<double>& v) { return pk::bench::percentile(v, 0.50); })
      ->ComputeStatistics("p99", [](const std::vector<double>& v) { return pk::bench::percentile(v, 0.99); })
      ->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_VoiceTranscribe)->Apply(two_hundred_calls);
BENCHMARK(BM_BareFakeStart)->Apply(two_hundred_calls);

// The ear's per-frame work (features, detector, segmenter) over 60 s of alternating voiced
// sound and noise, reported as the share of one core against real time (aim: well under 2 %).
void BM_ListenerFrames(benchmark::State& state) {
  std::vector<int16_t> audio(60 * 16'000);
  std::mt19937 noise(7);
  std::normal_distribution<double> hiss(0, 300);
  for (size_t i = 0; i < audio.size(); ++i) {
    const double t = static_cast<double>(i) / 16'000;
    const bool voiced = static_cast<int>(t) % 4 < 2;
    const double tone = voiced ? 4000 * (std::sin(2 * std::numbers::pi * 180 * t) + 0.4 * std::sin(2 * std::numbers::pi * 540 * t)) : 0;
    audio[i] = static_cast<int16_t>(std::clamp(tone + hiss(noise), -32768.0, 32767.0));
  }
  for (auto _ : state) {
    pk::voice::EarSegmenter ear;
    for (size_t at = 0; at < audio.size(); at += 320) ear.push(audio.data() + at, 320);
    benchmark::DoNotOptimize(ear.take_utterances());
  }
  state.counters["core_share_pct"] = benchmark::Counter(
      0.6 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ListenerFrames)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

BENCHMARK_MAIN();
