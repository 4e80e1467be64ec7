#include "desktop/src/agents/usage_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/temp_dir.hpp"
#include "desktop/src/agents/agent_db_fixture_test.hpp"
#include "desktop/src/agents/agent_store.hpp"
#include "desktop/src/agents/mcp_tools.hpp"
#include "desktop/src/agents/pricing.hpp"
#include "desktop/src/agents/span_words.hpp"
#include "desktop/src/agents/sync_day_extras.hpp"

namespace pellakin::desktop::agents {
namespace {

using pellakin::testing::TempDir;

constexpr int64_t kTen = kAgentDayMs + 10 * 60 * kMinuteMs;  // 10:00 UTC

TEST(AgentPricing, PricesByTheNormalisedNameAndTheRequestsModes) {
  struct Case {
    std::optional<std::string> model;
    UsagePricing usage;
    std::optional<double> cost;
  } cases[] = {
      {"gpt-5.4", {.input = 200'000}, 0.5},
      {"gpt-5.4", {.tier = "batch", .input = 200'000}, 0.25},
      // A million prompt tokens lie above the model's long-context threshold.
      {"gpt-5.4", {.input = 1'000'000}, 5.0},
      {" GPT-5.4\t", {.input = 200'000}, 0.5},
      {"gpt-5.4-20260301", {.input = 200'000}, 0.5},
      {"gpt-5.4-2026-03-01", {.input = 200'000}, 0.5},
      {"gpt-5.4[1m]", {.input = 200'000}, 0.5},
      {"gpt-5.4 [1m]", {.input = 200'000}, std::nullopt},
      {"gpt-5.4-2026-03-01-20260301", {.input = 200'000}, std::nullopt},
      {"gpt-5.1-codex", {.input = 1}, std::nullopt},
      {"[1m]", {.input = 1}, std::nullopt},
      {std::nullopt, {.input = 1}, std::nullopt},
      {"o3", {}, 0.0},
      // Fast mode: doubled where the model has one, unpriced where it has none; the word is exact.
      {"claude-opus-4-6", {.speed = "fast", .input = 1'000'000}, std::nullopt},
      {"claude-opus-4-8", {.speed = "fast", .input = 1'000'000}, 10.0},
      {"claude-opus-4-8", {.speed = "FAST", .input = 1'000'000}, 5.0},
      // The US surcharge only where the table has it.
      {"claude-opus-4-6", {.geo = "us", .input = 1'000'000}, 5.5},
      {"claude-opus-4-6", {.geo = "US", .input = 1'000'000}, 5.0},
      {"claude-opus-4-5", {.geo = "us", .input = 1'000'000}, 5.0},
      {"claude-opus-5", {.speed = "fast", .tier = "batch", .geo = "us", .input = 1'000'000}, 5.0 * (2.0 * 0.5 * 1.1)},
      // The long-context tier counts the prompt (input and every cache figure), never the output.
      {"gpt-5.5", {.input = 271'000, .output = 1'000'000, .cache_read = 1'000}, 31.3555},
      {"gpt-5.5", {.input = 271'000, .output = 1'000'000, .cache_read = 1'001}, 47.711001},
      {"claude-haiku-5-5", {.input = 50'000, .cache_w5m = 50'000, .cache_w1h = 1}, (50'000 * 0.5 + 50'000 * 0.625 + 1) / 1e6},
  };
  for (const auto& c : cases) {
    auto got = usage_cost_usd(c.model, c.usage);
    ASSERT_EQ(got.has_value(), c.cost.has_value()) << c.model.value_or("(none)");
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.cost) << *c.model;
    }
  }
  EXPECT_EQ(normalize_model_name("-20260301"), "-20260301");
  EXPECT_EQ(normalize_model_name("x-20260301"), "x");
  EXPECT_EQ(normalize_model_name("  Claude-Opus-4-6[1M] tail"), "claude-opus-4-6");
}

TEST(AgentStore, SpansDecodeIntoFilesAndIntervalsWithinFiveMinutes) {
  EXPECT_EQ(decode_span_events(std::string("\x05\x00\x00\x00\x01\x02", 6)), std::vector<uint32_t>{5});
  TempDir dir;
  AgentDbFixture f(dir / "time.db");
  const int64_t from = kTen, to = kTen + 60 * kMinuteMs;
  // Main file: 0, +5 min (one interval), +10 min + 1 ms (too far), the same millisecond again (none).
  f.add_file("claude", "s1", "", "/w/a", {kTen, kTen + 300'000, kTen + 600'001, kTen + 600'001});
  f.add_file("claude", "s1", "agent-1", "/w/a", {kTen + 1'000, kTen + 2'000});
  f.add_file("codex", "c9", "", "/w/a", {from - 59 * kMinuteMs, from - 58 * kMinuteMs});
  f.add_file("codex", "late", "", "/w/a", {to + 60 * kMinuteMs, to + 61 * kMinuteMs});
  time::ProjectIndex index;
  auto files = load_agent_files(f.db, from, to, index, "/home/ada");
  ASSERT_TRUE(files) << files.error().display();
  ASSERT_EQ(files->size(), 3u) << "the span an hour after the range stays out";
  EXPECT_EQ((*files)[0].session_key, "claude:s1");
  EXPECT_EQ((*files)[0].events.size(), 4u);
  EXPECT_EQ((*files)[0].events[0].local_day, 20260310u);
  EXPECT_EQ((*files)[1].session_key, "claude:s1");
  EXPECT_EQ((*files)[2].session_key, "codex:c9");

  auto intervals = agent_intervals(*files);
  ASSERT_EQ(intervals.size(), 3u);
  EXPECT_EQ(intervals[0].start_ms, kTen);
  EXPECT_EQ(intervals[0].end_ms, kTen + 300'000);
  EXPECT_EQ(intervals[1].end_ms - intervals[1].start_ms, 1'000);
  EXPECT_EQ(intervals[2].session_key, "codex:c9");

  // A usage row whose file has no session keys by its source alone.
  f.exec("INSERT INTO ingest_cursor(id, dev, inode, path, source, size, offset, updated_ms) "
         "VALUES (99, 1, 99, '/logs/x', 'codex', 0, 0, 0)");
  f.add_usage(99, "codex", {{.msg_key = "m", .ts_ms = kTen, .input = 3}});
  f.add_usage(1, "claude", {{.msg_key = "n", .ts_ms = to, .input = 4}});
  auto usage = load_agent_usage(f.db, from, to);
  ASSERT_TRUE(usage) << usage.error().display();
  ASSERT_EQ(usage->size(), 1u) << "the range's end is not in it";
  EXPECT_EQ((*usage)[0].session_key, "codex:");
  EXPECT_EQ((*usage)[0].input, 3);

  for (auto [key, name] : {std::pair{"claude:s1", "claude"}, {"codex", "codex"}, {"codexx:1", "other"}, {"", "other"},
                           {"Claude:s1", "other"}})
    EXPECT_EQ(agent_source_name(key), name) << key;
}

TEST(AgentStore, OnlyMissingTablesMeanNoAgentData) {
  TempDir dir;
  AgentDbFixture f(dir / "time.db");
  time::ProjectIndex index;
  ASSERT_TRUE(f.db.db.exec("PRAGMA journal_mode=DELETE"));
  auto reader = time::open_time_db(dir / "time.db", time::TimeDbMode::query);
  ASSERT_TRUE(reader) << reader.error().display();
  ASSERT_TRUE(reader->db.set_busy_timeout(50));
  // A writer holding the file past the reader's patience: an error, never "no agents".
  ASSERT_TRUE(f.db.db.exec("BEGIN EXCLUSIVE"));
  EXPECT_FALSE(agent_tables_present(*reader));
  EXPECT_FALSE(load_agent_files(*reader, 0, 1, index, ""));
  EXPECT_FALSE(agent_usage_report(*reader, 0, 1, index, "", {}, 5));
  ASSERT_TRUE(f.db.db.exec("ROLLBACK"));

  ASSERT_TRUE(f.db.db.exec("DROP TABLE agent_span"));
  auto absent = load_agent_files(*reader, 0, 1, index, "");
  ASSERT_TRUE(absent) << absent.error().display();
  EXPECT_TRUE(absent->empty()) << "an older file without the tables has no agent data";
}

struct ParallelSessions {
  TempDir dir;
  AgentDbFixture f{dir / "time.db"};
  time::ProjectIndex index;
  ParallelSessions() {
    f.add_project("dir:a", "Alpha", "/w/a");
    f.add_project("dir:b", "Beta", "/w/b");
    f.add_project("dir:c", "Gamma", "/w/c");
    // Two sessions side by side, 10:00 to 10:30; the second's sub-agent keeps on in another project.
    const int64_t one = f.add_file("claude", "0123456789abcdef", "", "/w/a", every(kTen, kTen + 30 * kMinuteMs));
    f.add_file("codex", "c2", "", "/w/b", every(kTen, kTen + 30 * kMinuteMs));
    const int64_t sub = f.add_file("codex", "c2", "agent-1", "/w/c", every(kTen + 40 * kMinuteMs, kTen + 45 * kMinuteMs));
    f.add_usage(one, "claude",
                {{.msg_key = "u1", .model = "gpt-5.4", .cwd = "/w/a", .ts_ms = kTen + kMinuteMs, .input = 200'000},
                 {.msg_key = "u2", .model = "gpt-5.4-20260301", .cwd = "/w/a", .ts_ms = kTen, .input = 0, .output = 7},
                 {.msg_key = "u3", .cwd = "/w/b", .ts_ms = kTen + 2 * kMinuteMs, .input = 100},
                 {.msg_key = "old", .model = "o3", .ts_ms = kTen - 24 * 60 * kMinuteMs, .input = 5}});
    f.add_usage(sub, "codex",
                {{.msg_key = "u4", .model = "claude-opus-4-6", .cwd = "/w/c", .speed = "fast", .ts_ms = kTen, .input = 40}});
    auto loaded = time::load_project_index(f.db);
    EXPECT_TRUE(loaded);
    index = *loaded;
  }
};

TEST(AgentUsageReport, SumsParallelAgentsApartFromWallClockAndPricesEachRow) {
  ParallelSessions s;
  ProjectMapping mapping;
  mapping.project_map = {{"dir:a", "P1"}, {"dir:b", "P1"}, {"dir:c", std::nullopt}};
  mapping.names = {{"P1", "Service One"}};
  auto report = agent_usage_report(s.f.db, kTen, kTen + 60 * kMinuteMs, s.index, "/home/ada", mapping, 5);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->agent_ms, 3'600'000 + 300'000);
  EXPECT_EQ(report->wall_ms, 1'800'000 + 300'000);
  EXPECT_DOUBLE_EQ(report->cost_usd, 0.5 + 7 * 15 / 1e6);
  EXPECT_EQ(report->unpriced_tokens, 140);
  EXPECT_EQ(report->cost_since_ms, kTen - 24 * 60 * kMinuteMs) << "the oldest row of the whole table";
  EXPECT_EQ(report->cost_label.size(), 92u);
  EXPECT_EQ(report->price_table_date, "2026-10-21");

  // Both local projects fall under the one service project; its wall time merges only its own.
  ASSERT_EQ(report->projects.size(), 2u);
  const ProjectUsage& mapped = report->projects[0];
  EXPECT_EQ(mapped.key, "cv:P1");
  EXPECT_EQ(mapped.name, "Service One");
  EXPECT_EQ(mapped.corvessa_project_id, "P1");
  EXPECT_EQ(mapped.agent_ms, 3'600'000);
  EXPECT_EQ(mapped.wall_ms, 1'800'000);
  EXPECT_EQ(mapped.unpriced_tokens, 100);
  EXPECT_EQ(report->projects[1].key, "dir:c");
  EXPECT_EQ(report->projects[1].name, "Gamma");
  EXPECT_EQ(report->projects[1].corvessa_project_id, std::nullopt);
  EXPECT_EQ(report->projects[1].unpriced_tokens, 40);

  ASSERT_EQ(report->models.size(), 3u);
  EXPECT_EQ(report->models[0].model, "gpt-5.4");
  EXPECT_TRUE(report->models[0].priced);
  EXPECT_EQ(report->models[0].requests, 2);
  EXPECT_EQ(report->models[0].tokens, 200'007);
  EXPECT_EQ(report->models[1].model, "(unknown model)");
  EXPECT_FALSE(report->models[1].priced);
  EXPECT_EQ(report->models[2].model, "claude-opus-4-6");
  EXPECT_FALSE(report->models[2].priced) << "fast mode on a model without one is unpriced";

  ASSERT_EQ(report->sessions.size(), 2u);
  const SessionUsage& codex = report->sessions[0];
  EXPECT_EQ(codex.source, "codex");
  EXPECT_EQ(codex.session, "c2");
  EXPECT_EQ(codex.agent_ms, 2'100'000) << "main session and sub-agent together";
  EXPECT_EQ(codex.project, "Service One");
  EXPECT_EQ(codex.last_ms, kTen + 45 * kMinuteMs);
  EXPECT_EQ(report->sessions[1].session, "01234567");
  EXPECT_DOUBLE_EQ(report->sessions[1].cost_usd, 0.5 + 7 * 15 / 1e6);

  auto none = agent_usage_report(s.f.db, kTen, kTen + 60 * kMinuteMs, s.index, "/home/ada", mapping, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->sessions.empty());
  auto one = agent_usage_report(s.f.db, kTen, kTen + 60 * kMinuteMs, s.index, "/home/ada", mapping, 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->sessions.size(), 1u);
  EXPECT_EQ(one->sessions[0].session, "c2");
}

TEST(AgentUsageReport, IntervalsCountWholeByTheirStart) {
  ParallelSessions s;
  // The interval of 10:29 starts inside a window ending just after it and counts to 10:30; those of
  // 10:19 end at the window's start and do not count.
  auto late = agent_usage_report(s.f.db, kTen + 20 * kMinuteMs, kTen + 30 * kMinuteMs - kMinuteMs + 1, s.index, "", {}, 5);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->agent_ms, 2 * 10 * kMinuteMs);
  EXPECT_EQ(late->wall_ms, 10 * kMinuteMs);
  auto empty = agent_usage_report(s.f.db, kTen + 50 * kMinuteMs, kTen + 55 * kMinuteMs, s.index, "", {}, 5);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->agent_ms, 0);
  EXPECT_TRUE(empty->projects.empty());
  EXPECT_TRUE(empty->models.empty());
  EXPECT_TRUE(empty->sessions.empty());
  EXPECT_TRUE(empty->cost_since_ms.has_value());

  std::vector<std::string> keys;
  const Json doc = agent_usage_report_json(*late);
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"from_ms", "to_ms", "agent_ms", "wall_ms", "cost_label", "cost_usd",
                                            "unpriced_tokens", "cost_since_ms", "price_table_date", "projects", "models",
                                            "sessions"}));
  EXPECT_EQ(merged_span_ms({{5, 10}, {0, 6}, {20, 20}, {8, 9}}), 10);
  EXPECT_EQ(merged_span_ms({}), 0);
}

TEST(AgentsSummary, RoundsHoursAndDollarsAndReadsTheProjectMapStrictly) {
  AgentUsageReport report;
  report.agent_ms = 5'400'000;
  report.wall_ms = 0;
  report.cost_usd = 0.125;
  report.models.push_back({"gpt-5.4", true, 0.004999, 10, 1});
  const std::string text = json::write(agents_summary_json(report, 20260310, 20260311));
  EXPECT_NE(text.find(R"("agent_hours":1.5,"wall_clock_hours":0.0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("api_equivalent_cost_usd":0.13,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("cost_recorded_since":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("api_equivalent_cost_usd":0.0,"tokens":10)"), std::string::npos) << text;

  TempDir dir;
  auto settings = dir.write("time_settings.json", R"({"project_map":{"dir:a":"P1","dir:b":null}})");
  EXPECT_EQ(read_project_map(settings),
            (std::map<std::string, std::optional<std::string>>{{"dir:a", "P1"}, {"dir:b", std::nullopt}}));
  for (const char* bad : {R"({"project_map":{"dir:a":"P1","dir:b":7}})", R"({"project_map":[]})", "{", "[]"})
    EXPECT_TRUE(read_project_map(dir.write("bad.json", bad)).empty()) << bad;
  EXPECT_TRUE(read_project_map(dir / "missing.json").empty());
}

}  // namespace
}  // namespace pellakin::desktop::agents

namespace pellakin::desktop::agents {
namespace {

TEST(SyncDayExtras, SevenDaysOfAppsAndAgentLinesPerAssistantAndProject) {
  TempDir dir;
  const auto zone = time::ZoneSetting::fixed(0);
  const int64_t now = kTen + 2 * 60 * kMinuteMs;  // 2026-03-10 12:00
  {
    AgentDbFixture f(dir / "time.db");
    f.add_project("dir:a", "Alpha", "/w/a");
    f.exec("INSERT INTO app_run(id, started_ms, last_beat_ms, version, toolchain) VALUES (1, 0, 0, 'test', 'cpp')");
    f.exec("INSERT INTO app(bundle_id, name) VALUES ('org.example.short', 'Short'), "
           "('com.google.Chrome.app.xyz', 'Mail Web')");
    for (auto [from, to, bundle] : {std::tuple{kTen, kTen + 59'999, "org.example.short"},
                                    std::tuple{kTen + 5 * kMinuteMs, kTen + 7 * kMinuteMs, "com.google.Chrome.app.xyz"}}) {
      auto r = f.db.db.execute("INSERT INTO window_event(run_id, start_ms, end_ms, tz_off_min, local_day, app_id) "
                               "VALUES (1, ?1, ?2, 0, 20260310, (SELECT id FROM app WHERE bundle_id = ?3))",
                               from, to, bundle);
      ASSERT_TRUE(r) << r.error().message;
    }
    const int64_t one = f.add_file("claude", "s1", "", "/w/a", every(kTen, kTen + 10 * kMinuteMs));
    f.add_file("claude", "s1", "agent-1", "/w/a", every(kTen, kTen + 5 * kMinuteMs));
    const int64_t other = f.add_file("codex", "c1", "", "/w/elsewhere", {kTen});
    f.add_usage(one, "claude", {{.msg_key = "p", .model = "o3", .cwd = "/w/a", .ts_ms = kTen, .input = 1'000'000},
                                // Yesterday 03:30 still belongs to the day before it.
                                {.msg_key = "y", .model = "o3", .cwd = "/w/a", .ts_ms = kAgentDayMs + 210 * kMinuteMs,
                                 .input = 500'000},
                                {.msg_key = "u", .model = "nope", .cwd = "/w/a", .ts_ms = kTen, .input = 9}});
    // Priced at exactly nothing, with no agent time: no line at all.
    f.add_usage(other, "codex", {{.msg_key = "z", .model = "o3", .cwd = "/w/elsewhere", .ts_ms = kTen}});
  }
  auto extras = sync_day_extras(dir / "time.db", zone, now, "/home/ada", {{"dir:a", "P1"}});
  ASSERT_TRUE(extras) << extras.error();
  ASSERT_EQ(extras->size(), 7u);
  EXPECT_EQ(extras->begin()->first, "2026-03-04");
  EXPECT_EQ(extras->rbegin()->first, "2026-03-10");
  const SyncDayExtras& day = extras->at("2026-03-10");
  ASSERT_EQ(day.apps.size(), 2u);
  EXPECT_EQ(day.apps[0].label, "Google Chrome");
  EXPECT_EQ(day.apps[0].minutes, 2);
  EXPECT_EQ(day.apps[1].label, "Short");
  EXPECT_EQ(day.apps[1].minutes, 0);
  ASSERT_EQ(day.agents.size(), 1u);
  EXPECT_EQ(day.agents[0].agent, "claude");
  EXPECT_EQ(day.agents[0].project_id, "P1");
  EXPECT_EQ(day.agents[0].ms, 15 * kMinuteMs);
  EXPECT_DOUBLE_EQ(day.agents[0].cost_usd, 2.0);
  EXPECT_EQ(day.agents[0].sessions, 1u) << "main session and sub-agent are one session";
  const SyncDayExtras& before = extras->at("2026-03-09");
  ASSERT_EQ(before.agents.size(), 1u);
  EXPECT_EQ(before.agents[0].ms, 0);
  EXPECT_DOUBLE_EQ(before.agents[0].cost_usd, 1.0);

  auto none = sync_day_extras(dir / "missing.db", zone, now, "", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
}

TEST(SyncDayExtras, ALockedDatabaseIsAnErrorNotEmptyAgents) {
  TempDir dir;
  AgentDbFixture f(dir / "time.db");
  ASSERT_TRUE(f.db.db.exec("PRAGMA journal_mode=DELETE"));
  ASSERT_TRUE(f.db.db.exec("BEGIN EXCLUSIVE"));
  // The reader waits its busy time-out, then gives up.
  auto extras = sync_day_extras(dir / "time.db", time::ZoneSetting::fixed(0), kTen, "", {});
  EXPECT_FALSE(extras);
  ASSERT_TRUE(f.db.db.exec("ROLLBACK"));
}

}  // namespace
}  // namespace pellakin::desktop::agents
