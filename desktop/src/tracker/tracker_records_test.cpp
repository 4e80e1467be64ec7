// The tracker's pure records: split points, the job schedule, the title hash, spans and their
// staging, the time settings and the idle threshold.
#include <gtest/gtest.h>

#include <cmath>

#include "desktop/src/tracker/activity_spans.hpp"
#include "desktop/src/tracker/activity_state.hpp"
#include "desktop/src/tracker/job_schedule.hpp"
#include "desktop/src/tracker/split_points.hpp"
#include "desktop/src/tracker/time_settings.hpp"
#include "desktop/src/tracker/title_hash.hpp"

namespace pellakin::desktop::tracker {
namespace {

constexpr int64_t kHourMs = 3'600'000;

int64_t utc_ms(int y, int mo, int d, int h = 0, int mi = 0, int64_t ms = 0) {
  return time::days_from_civil(y, mo, d) * 86'400'000 + h * kHourMs + mi * 60'000 + ms;
}

std::string hex_of(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(SplitPoints, FixedOffsetsCutAtTheNextFourOClock) {
  const auto plus_one = time::ZoneSetting::fixed(60);
  // 03:59:59.999 local (02:59:59.999 UTC) is one millisecond before the cut.
  EXPECT_EQ(next_split_ms(utc_ms(2026, 5, 4, 2, 59, 59'999), plus_one), utc_ms(2026, 5, 4, 3));
  // Exactly 04:00 local: the next day's 04:00.
  EXPECT_EQ(next_split_ms(utc_ms(2026, 5, 4, 3), plus_one), utc_ms(2026, 5, 5, 3));
  EXPECT_EQ(next_split_ms(utc_ms(2026, 5, 4, 20), time::ZoneSetting::fixed(-300)), utc_ms(2026, 5, 5, 9));
}

TEST(SplitPoints, ANamedZoneCutsAtItsOffsetChangesFirst) {
  const auto ny = time::named_zone("America/New_York");
  ASSERT_TRUE(ny);
  struct Case {
    int64_t t;
    int64_t cut;
  };
  const Case cases[] = {
      // Spring forward at 02:00 EST (07:00 UTC): from 01:00 local the first millisecond of EDT.
      {utc_ms(2026, 3, 8, 6), utc_ms(2026, 3, 8, 7)},
      // After the change the next cut is 04:00 EDT (08:00 UTC).
      {utc_ms(2026, 3, 8, 7, 30), utc_ms(2026, 3, 8, 8)},
      // Fall back at 02:00 EDT (06:00 UTC).
      {utc_ms(2026, 11, 1, 5), utc_ms(2026, 11, 1, 6)},
      // Then 04:00 EST (09:00 UTC).
      {utc_ms(2026, 11, 1, 6), utc_ms(2026, 11, 1, 9)},
      // An ordinary evening: the next morning's 04:00 EDT.
      {utc_ms(2026, 7, 1, 23), utc_ms(2026, 7, 2, 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    const int64_t cut = next_split_ms(c.t, *ny);
    EXPECT_EQ(cut, c.cut);
    EXPECT_GT(cut, c.t);
  }
}

TEST(JobSchedule, DueJobsRunByTimeThenNameAndRepeatFromNow) {
  JobList jobs;
  add_job(jobs, "sync", 0, 90'000, 900'000);
  add_job(jobs, "scan", 0, 20'000, 86'400'000);
  add_job(jobs, "sample", 10'000, 10'000, 10'000);
  add_job(jobs, "flush", 0, 30'000);
  add_job(jobs, "ingest", 0, 15'000, 60'000);
  EXPECT_EQ(next_due_ms(jobs), 15'000u);
  EXPECT_TRUE(take_due_jobs(jobs, 14'999).empty());
  // Long overdue: each runs once, the same-millisecond pair by name.
  EXPECT_EQ(take_due_jobs(jobs, 100'000), (std::vector<std::string>{"ingest", "sample", "scan", "flush", "sync"}));
  EXPECT_FALSE(has_job(jobs, "flush"));  // one-shot, gone
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.name);
    EXPECT_EQ(job.due_ms, 100'000 + *job.every_ms);
  }
  // Adding replaces the job of that name; removing keeps the others in order.
  add_job(jobs, "sample", 100'000, 1);
  EXPECT_EQ(std::count_if(jobs.begin(), jobs.end(), [](const TrackerJob& j) { return j.name == "sample"; }), 1);
  remove_job(jobs, "scan");
  std::vector<std::string> names;
  for (const auto& job : jobs) names.push_back(job.name);
  EXPECT_EQ(names, (std::vector<std::string>{"sync", "ingest", "sample"}));
  // A name that is a prefix of another runs first at the same time.
  JobList same;
  add_job(same, "focus_end", 0, 5);
  add_job(same, "focus", 0, 5);
  EXPECT_EQ(take_due_jobs(same, 5), (std::vector<std::string>{"focus", "focus_end"}));
}

TEST(TitleHash, TwoLanesOverTheBytes) {
  EXPECT_EQ(hex_of(title_hash("abc")), "4b57410519a21fe70d11175242a54a32");
  EXPECT_EQ(title_hash("abc").size(), 16u);
  EXPECT_NE(title_hash("abd"), title_hash("abc"));
}

struct SpanFixture : ::testing::Test {
  std::shared_ptr<time::SystemClock> clock = std::make_shared<time::SystemClock>();
  SpanLog spans;
  void SetUp() override {
    clock->set_zone(time::ZoneSetting::fixed(0));
    spans.zone_source = clock;
  }
  FrontSample sample(const std::string& title) { return {"com.example.editor", "Editor", title, {}, {}, {}}; }
};

TEST_F(SpanFixture, SpansGrowSplitAtDayStartsAndHoursAndKeepTheirKeys) {
  const int64_t t0 = utc_ms(2026, 5, 4, 3, 0);  // 03:00 UTC
  begin_presence(spans, "active", std::nullopt, t0);
  open_window_span(spans, sample("a"), t0);
  extend_open_spans(spans, t0 + 10'000);
  ASSERT_TRUE(spans.open_window);
  EXPECT_EQ(spans.open_window->key, 2u);
  EXPECT_EQ(spans.open_window->end_ms, t0 + 10'000);
  // Across 04:00 both spans end there and go on under new keys.
  extend_open_spans(spans, t0 + 90 * 60'000);
  EXPECT_EQ(spans.open_window->start_ms, utc_ms(2026, 5, 4, 4));
  EXPECT_EQ(spans.open_presence->start_ms, utc_ms(2026, 5, 4, 4));
  EXPECT_NE(spans.open_window->key, 2u);
  StagedActivity staged;
  stage_pending_rows(staged, std::move(spans.pending));
  ASSERT_EQ(staged.windows.count(2), 1u);
  EXPECT_EQ(staged.windows.at(2).end_ms, utc_ms(2026, 5, 4, 4));
  EXPECT_FALSE(staged.windows.at(2).open);
  EXPECT_EQ(staged.presence.at(1).end_ms, utc_ms(2026, 5, 4, 4));
  // Ninety minutes in one day: a final version of exactly one hour and a continuation.
  spans = {};
  spans.zone_source = clock;
  const int64_t t1 = utc_ms(2026, 5, 4, 10);
  begin_presence(spans, "active", std::nullopt, t1);
  open_window_span(spans, sample("b"), t1);
  extend_open_spans(spans, t1 + 90 * 60'000);
  EXPECT_EQ(spans.open_window->start_ms, t1 + kHourMs);
  EXPECT_EQ(spans.open_presence->start_ms, t1);  // presence has no hour limit
}

TEST_F(SpanFixture, IdleEndsTheWindowAtTheLastInputAndARepeatedStateAddsNothing) {
  const int64_t t0 = utc_ms(2026, 5, 4, 10);
  begin_presence(spans, "active", std::nullopt, t0);
  open_window_span(spans, sample("a"), t0);
  extend_open_spans(spans, t0 + 300'000);
  begin_presence(spans, "idle", "hid", t0 + 100'000);
  EXPECT_FALSE(spans.open_window);
  ASSERT_TRUE(spans.open_presence);
  EXPECT_EQ(spans.open_presence->start_ms, t0 + 100'000);
  const auto key = spans.open_presence->key;
  const auto pending = spans.pending.size();
  begin_presence(spans, "idle", "hid", t0 + 200'000);
  EXPECT_EQ(spans.open_presence->key, key);
  EXPECT_EQ(spans.pending.size(), pending);
  // A clock that went back never moves an end before its start.
  begin_presence(spans, "locked", "lock", t0);
  EXPECT_EQ(spans.open_presence->start_ms, t0 + 100'000);
  close_all_spans(spans, t0 - 5'000);
  StagedActivity staged;
  stage_pending_rows(staged, std::move(spans.pending));
  for (const auto& [k, span] : staged.presence) EXPECT_GE(span.end_ms, span.start_ms) << k;
}

TEST(Staging, OverTheLimitTheSmallestKeysGoButNeverAnOpenRow) {
  StagedActivity staged;
  staged.window_rows[1] = 77;  // key 1's row is open in the database
  std::vector<PendingRow> rows;
  for (uint64_t key = 1; key <= kStagedSpanLimit + 2; ++key) rows.emplace_back(WindowSpan{{}, key, 0, 0, true});
  stage_pending_rows(staged, std::move(rows));
  EXPECT_EQ(staged.windows.size(), kStagedSpanLimit);
  EXPECT_TRUE(staged.windows.contains(1));
  EXPECT_FALSE(staged.windows.contains(2));
  EXPECT_FALSE(staged.windows.contains(3));
  EXPECT_TRUE(staged.windows.contains(kStagedSpanLimit + 2));
  // A newer version of a key replaces the staged one.
  stage_pending_rows(staged, {WindowSpan{{}, 5, 0, 9, false}});
  EXPECT_EQ(staged.windows.at(5).end_ms, 9);
  for (int i = 0; i < 2'001; ++i) record_sys_event(staged, i == 0 ? "pause" : "resume", i);
  EXPECT_EQ(staged.events.size(), kStagedEventLimit);
  EXPECT_EQ(staged.events.front().at_ms, 1);
}

TEST(TimeSettingsFile, NormalisingDropsWhatBreaksTheRules) {
  TimeSettings s;
  s.browsers = {{"com.apple.Safari", true}, {"org.mozilla.firefox", true}, {"com.google.chrome", true}};
  s.project_map = {{"", std::nullopt},
                   {std::string(300, 'k'), std::nullopt},
                   {std::string(301, 'k'), std::nullopt},
                   {[] { std::string k; for (int i = 0; i < 101; ++i) k += "\u20ac"; return k; }(), std::nullopt},
                   {"dir:x", "not a uuid"},
                   {"dir:braced", "{0f8fad5b-d9cb-469f-a165-70867728950e}"},
                   {"dir:upper", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
                   {"dir:plain", "0f8fad5bd9cb469fa16570867728950e"}};
  const auto n = normalize_time_settings(s);
  EXPECT_EQ(n.browsers, (std::map<std::string, bool>{{"com.apple.Safari", true}}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : n.project_map) keys.push_back(k.size() > 20 ? std::to_string(k.size()) : k);
  EXPECT_EQ(keys, (std::vector<std::string>{"dir:braced", "dir:plain", "dir:upper", "300"}));
  EXPECT_EQ(n.project_map.at("dir:upper"), "0F8FAD5B-D9CB-469F-A165-70867728950E");
  struct Clamp {
    uint32_t in, out;
  };
  for (auto [in, out] : {Clamp{0, 5}, Clamp{4, 5}, Clamp{5, 5}, Clamp{181, 180}, Clamp{100000, 180}}) {
    TimeSettings f;
    f.last_focus.planned_min = in;
    EXPECT_EQ(normalize_time_settings(f).last_focus.planned_min, out) << in;
  }
}

TEST(TimeSettingsFile, ReadingIsStrictAboutTypesAndDefaultsTheRest) {
  const char* refused[] = {R"({"enabled":"yes"})", R"({"last_focus":{"planned_min":-1}})",
                           R"({"last_focus":{"planned_min":1.5}})", R"({"paused_until_ms":1.5})",
                           R"({"browsers":{"com.apple.Safari":1}})", R"({"project_map":{"k":3}})"};
  for (const char* text : refused) {
    TimeSettings s;
    EXPECT_FALSE(read_time_settings(Json::parse(text), s)) << text;
  }
  TimeSettings s;
  ASSERT_TRUE(read_time_settings(Json::parse(R"({"enabled":true,"other":1,"last_focus":{}})"), s));
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.last_focus, LastFocus{});
  TimeSettings empty;
  ASSERT_TRUE(read_time_settings(Json::parse("{}"), empty));
  EXPECT_EQ(empty, TimeSettings{});
  // The file form round-trips and always carries every member.
  s.paused_until_ms = 1'700'000'000'000;
  s.project_map["dir:a"] = std::nullopt;
  TimeSettings back;
  ASSERT_TRUE(read_time_settings(Json::parse(time_settings_file_text(s)), back));
  EXPECT_EQ(back, s);
  EXPECT_EQ(time_settings_json(TimeSettings{}).size(), 8u);
  EXPECT_NE(time_settings_file_text(s).back(), '\n');
}

TEST(IdleThreshold, StrictNumbersHeldToOneToFifteenMinutes) {
  struct Case {
    std::optional<std::string> text;
    double seconds;
  };
  const Case cases[] = {{std::nullopt, 180}, {"30", 60},     {"5000", 900},  {"abc", 180},  {"nan", 60},
                        {"240", 240},        {"2.5e2", 250}, {"+300", 300},  {" 300", 180}, {"300 ", 180},
                        {"0x12c", 180},      {"inf", 900},   {"-inf", 60},   {"1e999", 900}, {"", 180},
                        {".5e3", 500},       {"5.", 60},     {"1e", 180}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)"));
    EXPECT_EQ(parse_idle_threshold(c.text), c.seconds);
  }
}

}  // namespace
}  // namespace pellakin::desktop::tracker
