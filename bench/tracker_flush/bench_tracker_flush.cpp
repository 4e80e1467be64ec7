// One flush of the tracker's staging at its limits (20,000 window versions and 2,000 system
// events) into an empty time.db and into one holding a year of rows. The writer waits at most
// its 5 s busy time-out for the lock; a flush should stay far below it.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/testing/temp_dir.hpp"
#include "desktop/src/time/store/time_store.hpp"

namespace pk = pellakin;
using pk::desktop::time::FrontSample;
using pk::desktop::time::PendingRow;
using pk::desktop::time::WindowSpan;

namespace {

constexpr int64_t kBenchDayMs = 86'400'000;
const int64_t kBenchNow = pk::desktop::time::days_from_civil(2026, 12, 17) * kBenchDayMs + 12 * 3'600'000;

struct FlushBench {
  pk::testing::TempDir dir;
  std::shared_ptr<pk::desktop::time::SystemClock> clock = std::make_shared<pk::desktop::time::SystemClock>();
  std::unique_ptr<pk::desktop::time::TimeStore> store;
  uint64_t next_key = 1;

  explicit FlushBench(bool year_of_rows) {
    clock->set_wall_source([] { return kBenchNow; });
    auto opened = pk::desktop::time::open_time_store({dir.path(), "/home/bench", "bench", clock});
    if (!opened) throw std::runtime_error(opened.error().display());
    store = std::move(*opened);
    if (year_of_rows) fill_a_year();
  }

  // About 1,500 window rows and 60 presence rows a day for 2026, with 300 apps and titles.
  void fill_a_year() {
    auto& db = store->connection.db;
    const int64_t start = pk::desktop::time::days_from_civil(2026, 1, 1) * kBenchDayMs + 5 * 3'600'000;
    const std::string script =
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299) "
        "INSERT INTO app(bundle_id, name) SELECT 'com.bench.app' || i, 'App ' || i FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299) "
        "INSERT INTO str_title(h, text) SELECT randomblob(16), 'Title ' || i FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 350 * 1500 - 1) "
        "INSERT INTO window_event(run_id, start_ms, end_ms, tz_off_min, local_day, app_id, title_id, flags) "
        "SELECT 1, " + std::to_string(start) + " + (i / 1500) * 86400000 + (i % 1500) * 40000, " +
        std::to_string(start) + " + (i / 1500) * 86400000 + (i % 1500) * 40000 + 30000, 0, "
        "CAST(strftime('%Y%m%d', (" + std::to_string(start) + " + (i / 1500) * 86400000) / 1000, 'unixepoch') AS INTEGER), "
        "(SELECT min(id) FROM app) + i % 300, (SELECT min(id) FROM str_title) + i % 300, 0 FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 350 * 60 - 1) "
        "INSERT INTO presence(run_id, start_ms, end_ms, tz_off_min, local_day, state, flags) "
        "SELECT 1, " + std::to_string(start) + " + (i / 60) * 86400000 + (i % 60) * 1000000, " +
        std::to_string(start) + " + (i / 60) * 86400000 + (i % 60) * 1000000 + 900000, 0, 20260101, 'active', 0 FROM n;"
        "COMMIT;";
    if (auto r = db.exec(script); !r) throw std::runtime_error(r.error().message);
  }

  // A full staging: every window version a new span of one of 300 apps.
  void stage_full_batch() {
    std::vector<PendingRow> rows;
    rows.reserve(pk::desktop::time::kStagedSpanLimit);
    for (std::size_t i = 0; i < pk::desktop::time::kStagedSpanLimit; ++i) {
      const int n = static_cast<int>(next_key % 300);
      FrontSample sample{"com.bench.app" + std::to_string(n), "App " + std::to_string(n), "Title " + std::to_string(n),
                         std::nullopt, "site" + std::to_string(n % 50) + ".example", "/page"};
      const int64_t at = kBenchNow - 3'600'000 + static_cast<int64_t>(i) * 100;
      rows.emplace_back(WindowSpan{std::move(sample), next_key++, at, at + 90, false});
    }
    pk::desktop::time::stage_pending_rows(store->staged, std::move(rows));
    for (int i = 0; i < 2'000; ++i)
      pk::desktop::time::record_sys_event(store->staged, i % 2 ? "resume" : "pause", kBenchNow - i);
  }
};

void run_flush(benchmark::State& state, bool year_of_rows) {
  FlushBench bench(year_of_rows);
  for (auto _ : state) {
    state.PauseTiming();
    bench.stage_full_batch();
    state.ResumeTiming();
    auto written = pk::desktop::time::write_window_samples(*bench.store, false);
    if (!written) state.SkipWithError(written.error().display().c_str());
  }
  state.counters["busy_timeout_ms"] = 5000;
}

void BM_FlushIntoAnEmptyTimeDb(benchmark::State& state) { run_flush(state, false); }
void BM_FlushIntoAYearOfRows(benchmark::State& state) { run_flush(state, true); }

}  // namespace

BENCHMARK(BM_FlushIntoAnEmptyTimeDb)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FlushIntoAYearOfRows)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
