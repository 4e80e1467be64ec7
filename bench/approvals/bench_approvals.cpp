// Screening time of one 4 KiB shell command line through the destructive-command check and the
// shell policy, as a permission request pays it.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/src/approvals/danger.hpp"
#include "engine/src/approvals/shell_policy.hpp"

namespace {

using namespace pellakin::approvals;

// A busy but ordinary line: cd, git, builds, tests, pipes, quotes, substitutions, redirections.
std::string command_4k() {
  const std::string piece =
      "cd src && git status --short && npm run build 2>&1 | tee build.log; "
      "python3 -m pytest -q tests/unit -k 'not slow' && rg -n \"TODO|FIXME\" . | head -20; "
      "echo \"$(git rev-parse --short HEAD)\" > out/rev.txt && sed -n 's/a/b/p' notes.md; "
      "FOO=1 make test && cargo +nightly test --all -- --nocapture; cd ..; ";
  std::string out;
  while (out.size() + piece.size() <= 4096) out += piece;
  out.append(4096 - out.size(), ' ');
  return out + "ls";
}

const std::string command = command_4k();
const PolicyEnv env{.home = "/home/u", .tmpdir = "/var/folders/ab/T"};

void BM_DangerCheck(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(danger_check_with_tmpdir("/work/app", "/home/u", command, "/tmp"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * command.size()));
}

void BM_ShellPolicy(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(shell_policy_check("/work/app", command, {"terraform plan"}, env));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * command.size()));
}

void BM_Screening(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(danger_check_with_tmpdir("/work/app", "/home/u", command, "/tmp"));
    benchmark::DoNotOptimize(shell_policy_check("/work/app", command, {"terraform plan"}, env));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * command.size()));
}

BENCHMARK(BM_DangerCheck)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShellPolicy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Screening)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
