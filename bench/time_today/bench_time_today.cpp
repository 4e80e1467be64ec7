// Today's view on a busy day: the whole `time_today` body (open, rules, attribution, report,
// reply) over 10,000 window events with 50 projects and their aliases, beside a plain SELECT of
// the same rows. Both report the heap allocations of one run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "desktop/src/time/store/time_db.hpp"
#include "desktop/src/time/store/time_schema.hpp"
#include "desktop/src/time/timemath.hpp"
#include "desktop/src/commands/time_day_replies.hpp"

namespace {
std::atomic<uint64_t> g_time_today_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_time_today_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_time_today_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace pk = pellakin;
namespace t = pellakin::desktop::time;

namespace {

constexpr uint32_t kBenchDay = 20261217;
const t::ZoneSetting kBenchZone = t::ZoneSetting::fixed(0);

struct BusyDay {
  pk::testing::TempDir dir;
  std::filesystem::path file = dir / "time.db";
  int64_t day_start = t::day_start_ms(kBenchDay, kBenchZone);

  BusyDay() {
    auto db = t::open_time_db(file, t::TimeDbMode::writer);
    if (!db) throw std::runtime_error(db.error().display());
    if (auto r = t::create_time_schema(*db, 0, "/home/bench"); !r) throw std::runtime_error(r.error().display());
    const std::string s = std::to_string(day_start);
    // 50 projects, each with a folder and a domain alias; 10,000 events of 5 s every 8 s across
    // browsers on the aliased hosts, editors on the folders and terminals titled with the names.
    const std::string script =
        "BEGIN;"
        "INSERT INTO app_run(id, started_ms, last_beat_ms, version, toolchain) VALUES (1, 0, 0, 'bench', 'cpp');"
        "INSERT OR IGNORE INTO app(bundle_id, name) VALUES ('com.google.Chrome', 'Chrome'), "
        "('com.sublimetext.4', 'Sublime'), ('com.apple.Terminal', 'Terminal'), ('com.bench.other', 'Other');"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49) "
        "INSERT INTO project(key, name, created_ms) SELECT 'dir:project' || i, 'Project' || i, 0 FROM n;"
        "INSERT INTO project_alias(project_id, kind, value, origin, valid_from_ms) "
        "SELECT id, 'path', '~/Code/project' || (id - (SELECT min(id) FROM project WHERE key LIKE 'dir:%')), 'scan', 0 "
        "FROM project WHERE key LIKE 'dir:project%';"
        "INSERT INTO project_alias(project_id, kind, value, origin, valid_from_ms) "
        "SELECT id, 'domain', 'site' || (id - (SELECT min(id) FROM project WHERE key LIKE 'dir:%')) || '.dev', 'user', 0 "
        "FROM project WHERE key LIKE 'dir:project%';"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49) "
        "INSERT INTO str_title(h, text) SELECT randomblob(16), 'zsh - project' || i FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49) "
        "INSERT INTO str_url(host, path) SELECT 'docs.site' || i || '.dev', '/page' FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49) "
        "INSERT INTO str_doc(path) SELECT '~/Code/project' || i || '/main.cpp' FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
        "INSERT INTO window_event(run_id, start_ms, end_ms, tz_off_min, local_day, app_id, title_id, url_id, doc_id) "
        "SELECT 1, " + s + " + i * 8000, " + s + " + i * 8000 + 5000, 0, 20261217, "
        "(SELECT id FROM app WHERE bundle_id = CASE i % 4 WHEN 0 THEN 'com.google.Chrome' WHEN 1 THEN "
        "'com.sublimetext.4' WHEN 2 THEN 'com.apple.Terminal' ELSE 'com.bench.other' END), "
        "CASE WHEN i % 4 >= 2 THEN (SELECT min(id) FROM str_title) + i % 50 END, "
        "CASE WHEN i % 4 = 0 THEN (SELECT min(id) FROM str_url) + i % 50 END, "
        "CASE WHEN i % 4 = 1 THEN (SELECT min(id) FROM str_doc) + i % 50 END FROM n;"
        "COMMIT;";
    if (auto r = db->db.exec(script); !r) throw std::runtime_error(r.error().message);
  }
};

void BM_TimeTodayBody(benchmark::State& state) {
  BusyDay day;
  const int64_t now = day.day_start + 23 * 3'600'000;
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = g_time_today_allocations.load();
    auto reply = pk::desktop::time_today_reply(day.file, kBenchZone, now, "/home/bench");
    allocations = g_time_today_allocations.load() - before;
    if (!reply) state.SkipWithError(reply.error().c_str());
    benchmark::DoNotOptimize(reply);
  }
  state.counters["allocations"] = static_cast<double>(allocations);
}

void BM_PlainSelectOfTheSameRows(benchmark::State& state) {
  BusyDay day;
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = g_time_today_allocations.load();
    auto db = t::open_time_db(day.file, t::TimeDbMode::query);
    if (!db) {
      state.SkipWithError(db.error().display().c_str());
      break;
    }
    auto st = db->db.query(
        "SELECT w.start_ms, w.end_ms, a.bundle_id, a.name, t.text, d.path, u.host, u.path FROM window_event w "
        "JOIN app a ON a.id = w.app_id LEFT JOIN str_title t ON t.id = w.title_id "
        "LEFT JOIN str_doc d ON d.id = w.doc_id LEFT JOIN str_url u ON u.id = w.url_id "
        "WHERE w.end_ms > ?1 AND w.start_ms < ?2 ORDER BY w.start_ms",
        day.day_start, day.day_start + 86'400'000);
    int64_t rows = 0;
    while (st && st->step().value_or(false)) {
      ++rows;
      benchmark::DoNotOptimize(st->text(2));
    }
    allocations = g_time_today_allocations.load() - before;
    if (rows != 10'000) state.SkipWithError("unexpected row count");
  }
  state.counters["allocations"] = static_cast<double>(allocations);
}

}  // namespace

BENCHMARK(BM_TimeTodayBody)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlainSelectOfTheSameRows)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
