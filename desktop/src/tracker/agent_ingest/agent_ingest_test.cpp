// Session logs in a scripted home folder, ingested by the tracker's own job and thread into a
// real time.db, read back row by row.
#include "desktop/src/tracker/agent_ingest/agent_ingest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "base/testing/temp_dir.hpp"
#include "desktop/src/agents/session_files.hpp"
#include "desktop/src/time/store/time_db_test_reads.hpp"
#include "desktop/src/tracker/sampler/scripted_platform_test.hpp"
#include "desktop/src/tracker/sampler/tracker_engine.hpp"
#include "desktop/src/tracker/agent_ingest/agent_spans.hpp"

namespace pellakin::desktop::tracker {
namespace {

std::string claude_line(const std::string& type, const std::string& time, const std::string& rest) {
  return R"({"type":")" + type + R"(","timestamp":"2026-01-02T)" + time + R"(Z","sessionId":"sess-1","cwd":"/work/p",)" +
         R"("gitBranch":"main",)" + rest + "}\n";
}

std::string hex_upper(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

void append_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::app | std::ios::binary);
  out << bytes;
}

class AgentIngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared->data_folder = dir.path();
    shared->home_folder = home.path().string();
    shared->app_version = "1.0";
    shared->clock = std::make_shared<time::SystemClock>();
    shared->clock->set_zone(time::ZoneSetting::fixed(60));
    shared->clock->set_wall_source([] { return time::days_from_civil(2026, 3, 2) * 86'400'000; });
    {
      std::lock_guard lock(shared->settings_mutex);
      shared->settings.enabled = true;
    }
    engine.shared = shared;
    engine.platform = std::make_shared<ScriptedTrackerPlatform>();
    engine.mono_source = [this] { return mono; };
    engine.own_sender = TrackerSender(inbox);
    tracker_engine_start(engine);
  }
  void TearDown() override { tracker_handle_event(WaitOutcome(TrackerInbox::Timeout{}), engine); }

  // Lets the "ingest" job come due, then hands the thread's batch to the tracker.
  agents::IngestBatch run_ingest() {
    mono += 61'000;
    tracker_handle_event(WaitOutcome(TrackerInbox::Timeout{}), engine);
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      auto outcome = inbox->receive(guard);
      auto* message = std::get_if<TrackerMsg>(&outcome);
      if (!message) {
        ADD_FAILURE() << "no batch arrived";
        return {};
      }
      // Other jobs' results (the project scan) are handled as they come.
      auto* batch = std::get_if<TrackerMsg::IngestBatch>(&message->body);
      std::optional<agents::IngestBatch> copy;
      if (batch) copy = *batch;
      tracker_handle_event(WaitOutcome(std::move(*message)), engine);
      if (copy) return *copy;
    }
  }
  std::string rows(const std::string& sql) { return time::time_db_rows(dir / "time.db", sql); }

  pellakin::testing::TempDir dir;
  pellakin::testing::TempDir home;
  uint64_t mono = 1'000;
  std::shared_ptr<TrackerShared> shared = std::make_shared<TrackerShared>();
  std::shared_ptr<TrackerInbox> inbox = std::make_shared<TrackerInbox>();
  TrackerEngine engine;
};

TEST_F(AgentIngestTest, SessionLogsBecomeCursorsSessionsSpansPromptsAndUsage) {
  std::string s1 = claude_line("user", "10:00:00.000", R"("message":{"content":"fix the bug"})") +
                   claude_line("assistant", "10:00:05.000",
                               R"("requestId":"r1","message":{"id":"m1","model":"claude-x","usage":{"input_tokens":10,)"
                               R"("output_tokens":5,"cache_read_input_tokens":100,"cache_creation":{"ephemeral_5m_input_tokens":3}}})") +
                   claude_line("user", "10:00:09.000", R"("message":{"content":[{"type":"tool_result"}]})");
  s1 += R"({"type":"summary","summary":")" + std::string(5000 - s1.size() - 30, 'x') + "\"}\n";
  auto s1_path = home.write(".claude/projects/p/s1.jsonl", s1);
  home.write(".claude/projects/p/s1/subagents/agent-7.jsonl",
             claude_line("user", "10:01:00.000", R"("isSidechain":true,"message":{"content":"sub task"})"));
  home.write(".codex/sessions/2026/01/02/rollout-a.jsonl",
             R"({"type":"session_meta","timestamp":"2026-01-02T11:00:00Z","payload":{"id":"codex-9","cwd":"/c","originator":"cli"}})"
             "\n"
             R"({"type":"event_msg","timestamp":"2026-01-02T11:00:01Z","payload":{"type":"user_message"}})"
             "\n");

  auto batch = run_ingest();
  EXPECT_EQ(batch.files.size(), 3u);
  EXPECT_EQ(rows("SELECT count(*) FROM ingest_cursor WHERE offset = size AND root = 'live' AND gone_ms IS NULL"), "3");
  EXPECT_EQ(rows("SELECT path, hex(head_hash) FROM ingest_cursor WHERE head_hash IS NOT NULL"),
            s1_path.string() + "|" + hex_upper(agents::head_fingerprint(s1.substr(0, 4096))));
  EXPECT_EQ(rows("SELECT source, folder_session, agent_id, is_sidechain, human_prompts FROM agent_session ORDER BY id"),
            "claude|s1|agent-7|1|0\nclaude|s1||0|1\ncodex|codex-9||0|1");
  EXPECT_EQ(rows("SELECT count(*) FROM agent_span WHERE length(ev) = 4 * n_events"), rows("SELECT count(*) FROM agent_span"));
  EXPECT_EQ(rows("SELECT n_events, cwd, git_branch, tz_off_min, local_day FROM agent_span s JOIN ingest_cursor c ON c.id = s.file_id "
                 "WHERE c.path LIKE '%/p/s1.jsonl'"),
            "3|/work/p|main|60|20260102");
  EXPECT_EQ(rows("SELECT msg_key, model, input, output, cache_w5m, cache_w1h, cache_read FROM agent_usage"),
            "m1|r1|claude-x|10|5|3|0|100");
  EXPECT_EQ(rows("SELECT prev_event_ms IS NULL FROM agent_prompt p JOIN ingest_cursor c ON c.id = p.file_id "
                 "WHERE c.path LIKE '%/p/s1.jsonl'"),
            "1");

  // One more assistant line four minutes on: the span grows, only this file moves.
  const std::string before = rows("SELECT path, offset, updated_ms FROM ingest_cursor WHERE path NOT LIKE '%/p/s1.jsonl' ORDER BY id");
  append_bytes(s1_path, claude_line("assistant", "10:04:09.000", R"("message":{"id":"m2"})"));
  auto grown = run_ingest();
  ASSERT_EQ(grown.files.size(), 1u);
  EXPECT_EQ(rows("SELECT count(*), sum(n_events) FROM agent_span s JOIN ingest_cursor c ON c.id = s.file_id "
                 "WHERE c.path LIKE '%/p/s1.jsonl'"),
            "1|4");
  EXPECT_EQ(rows("SELECT offset = size FROM ingest_cursor WHERE path LIKE '%/p/s1.jsonl'"), "1");
  EXPECT_EQ(rows("SELECT path, offset, updated_ms FROM ingest_cursor WHERE path NOT LIKE '%/p/s1.jsonl' ORDER BY id"), before);

  // Truncated and written again: the file's rows go and come back from the new lines.
  std::filesystem::resize_file(s1_path, 0);
  append_bytes(s1_path, claude_line("user", "12:00:00.000", R"("message":{"content":"again"})"));
  auto reset = run_ingest();
  ASSERT_EQ(reset.files.size(), 1u);
  EXPECT_TRUE(reset.files[0].reset);
  EXPECT_EQ(rows("SELECT s.start_ms, n_events FROM agent_span s JOIN ingest_cursor c ON c.id = s.file_id WHERE c.path LIKE '%/p/s1.jsonl'"),
            std::to_string(time::days_from_civil(2026, 1, 2) * 86'400'000 + 12 * 3'600'000) + "|1");
  EXPECT_EQ(rows("SELECT count(*) FROM agent_usage"), "0");
  EXPECT_EQ(rows("SELECT human_prompts FROM agent_session WHERE folder_session = 's1' AND agent_id = ''"), "1");

  // Deleted: marked gone once, rows kept.
  std::filesystem::remove(s1_path);
  auto gone = run_ingest();
  EXPECT_EQ(gone.gone.size(), 1u);
  EXPECT_EQ(rows("SELECT count(*) FROM ingest_cursor WHERE gone_ms IS NOT NULL"), "1");
  EXPECT_EQ(rows("SELECT count(*) FROM agent_span"), "3");
}

TEST_F(AgentIngestTest, AfterARestartTheCursorsCarryOnAndAStaleBatchIsRefused) {
  auto path = home.write(".claude/projects/p/s2.jsonl", claude_line("user", "10:00:00.000", R"("message":{"content":"a"})"));
  run_ingest();
  // The tracker forgets its view (as after a restart): the next pass starts from the cursors.
  engine.pending_ingest.reset();
  append_bytes(path, claude_line("user", "10:02:00.000", R"("message":{"content":"b"})"));
  auto batch = run_ingest();
  ASSERT_EQ(batch.files.size(), 1u);
  EXPECT_EQ(batch.files[0].events.size(), 1u);
  EXPECT_EQ(rows("SELECT human_prompts FROM agent_session"), "2");

  // A batch that starts where the cursor does not stands: nothing of it is written.
  auto stale = batch;
  stale.files[0].from_offset = 1;
  stale.files[0].new_offset = 999;
  EXPECT_FALSE(agent_ingest_step(*engine.store, stale));
  EXPECT_EQ(rows("SELECT offset = size FROM ingest_cursor"), "1");
}

agents::IngestedFile synthetic_file(int64_t inode, const std::string& session, int64_t at_ms) {
  agents::IngestedFile f;
  f.path = "/logs/" + session + "-" + std::to_string(inode) + ".jsonl";
  f.folder_session = session;
  f.dev = 1;
  f.inode = inode;
  f.new_offset = f.size = 100;
  f.events = {{"/w", "main", at_ms, 2}, {"/w", "main", at_ms + 1000, 1}};
  f.usage = {{.msg_key = "m|r", .model = std::nullopt, .ts_ms = at_ms, .input = 5, .output = 1}};
  return f;
}

TEST_F(AgentIngestTest, FilesOfOneSessionSupersedeOrReidentifyAndUsageMergesPerMessage) {
  const int64_t t0 = time::days_from_civil(2026, 1, 2) * 86'400'000 + 10 * 3'600'000;
  agents::IngestBatch first;
  first.files = {synthetic_file(10, "s", t0)};
  ASSERT_TRUE(agent_ingest_step(*engine.store, first));
  EXPECT_EQ(rows("SELECT prev_event_ms - " + std::to_string(t0) + " FROM agent_prompt"), "0");

  // A second live file of the same session while the first still exists: the first is retired
  // and its rows go; its usage merges into the message's one row.
  agents::IngestBatch second;
  second.files = {synthetic_file(11, "s", t0 + 60'000)};
  second.files[0].usage[0].input = 9;
  second.files[0].usage[0].model = "claude-x";
  ASSERT_TRUE(agent_ingest_step(*engine.store, second));
  EXPECT_EQ(rows("SELECT inode < 0, gone_ms IS NOT NULL FROM ingest_cursor ORDER BY id"), "1|1\n0|0");
  EXPECT_EQ(rows("SELECT count(*) FROM agent_span"), "1");
  EXPECT_EQ(rows("SELECT input, model, file_id FROM agent_usage"), "9|claude-x|2");

  // The same file read from the start now names another session: the old row keeps its rows.
  agents::IngestBatch other;
  other.files = {synthetic_file(11, "t", t0 + 120'000)};
  other.files[0].usage.clear();
  other.files[0].reset = true;  // rewritten from the start
  ASSERT_TRUE(agent_ingest_step(*engine.store, other));
  EXPECT_EQ(rows("SELECT c.inode < 0, s.folder_session FROM ingest_cursor c JOIN agent_session s ON s.id = c.session_ref "
                 "ORDER BY c.id"),
            "1|s\n1|s\n0|t");
  EXPECT_EQ(rows("SELECT folder_session, human_prompts FROM agent_session ORDER BY id"), "s|1\nt|1");

  // Gone twice keeps the first time; an unavailable writer applies nothing.
  agents::IngestBatch gone;
  gone.gone = {{1, 11}};
  ASSERT_TRUE(agent_ingest_step(*engine.store, gone));
  const auto marked = rows("SELECT gone_ms FROM ingest_cursor WHERE inode = 11");
  ASSERT_TRUE(agent_ingest_step(*engine.store, gone));
  EXPECT_EQ(rows("SELECT gone_ms FROM ingest_cursor WHERE inode = 11"), marked);
  engine.store->failed = "disk full";
  engine.store->retry_until_ms = std::numeric_limits<int64_t>::max();
  engine.store->retry_from_ms = 0;
  agents::IngestBatch blocked;
  blocked.files = {synthetic_file(12, "u", t0)};
  EXPECT_FALSE(agent_ingest_step(*engine.store, blocked));
  EXPECT_EQ(rows("SELECT count(*) FROM ingest_cursor WHERE inode = 12"), "0");
  engine.store->failed.reset();
}

TEST(AgentSpans, EventsSplitAtGapsHoursDayStartsAndFolders) {
  const auto zone = time::ZoneSetting::fixed(0);
  const int64_t t0 = time::days_from_civil(2026, 1, 2) * 86'400'000 + 10 * 3'600'000;
  const int64_t day_start = time::days_from_civil(2026, 1, 3) * 86'400'000 + 4 * 3'600'000;
  using agents::AgentEvent;
  struct Case {
    std::vector<AgentEvent> events;
    std::vector<std::size_t> span_sizes;
  };
  const std::optional<std::string> w = "/w";
  const Case cases[] = {
      {{}, {}},
      {{{w, "m", t0, 0}, {w, "m", t0 + 300'000, 2}}, {2}},
      {{{w, "m", t0, 0}, {w, "m", t0 + 300'001, 2}}, {1, 1}},
      {{{w, "m", day_start - 1, 0}, {w, "m", day_start, 2}}, {1, 1}},
      {{{w, "m", day_start - 2, 0}, {w, "m", day_start - 1, 2}}, {2}},
      {{{w, "m", t0, 0}, {"/x", "m", t0, 1}, {"/x", "m", t0 + 1, 2}}, {2, 1}},
      {{{w, std::nullopt, t0, 0}, {w, "m", t0 + 5, 2}}, {1, 1}},
      {{{w, "m", t0 + 10, 2}, {w, "m", t0, 1}}, {2}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto spans = build_spans(cases[i].events, zone);
    std::vector<std::size_t> sizes;
    for (const auto& s : spans) sizes.push_back(s.ev.size());
    EXPECT_EQ(sizes, cases[i].span_sizes) << "case " << i;
  }
  std::vector<AgentEvent> hour;
  for (int64_t t = 0; t <= 3'600'001; t += 200'000) hour.push_back({w, "m", t0 + t, 2});
  hour.push_back({w, "m", t0 + 3'600'000, 2});
  hour.push_back({w, "m", t0 + 3'600'001, 2});
  auto spans = build_spans(hour, zone);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].end_ms - spans[0].start_ms, 3'600'000);

  // Words decode back to the events' times and kinds.
  auto built = build_spans({{w, "m", t0, 1}, {w, "m", t0 + 1234, 2}, {w, "m", t0 + 1234, 0}}, zone);
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(ev_blob(built[0].ev).size(), 12u);
  auto back = span_events(built[0]);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[1].at_ms, t0 + 1234);
  EXPECT_EQ(back[1].kind, 2);
  EXPECT_EQ(back[2].kind, 0);
  EXPECT_EQ(built[0].ev[1], 1234u * 4 + 2);
}

TEST(AgentSpans, StoredRowsReadBackOrGiveTheColumnsError) {
  auto db = sqlite::Database::open_memory();
  ASSERT_TRUE(db);
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT 10, 20, 60, 20260102, '/w', NULL, x'0500000009'", "10|20|60|20260102|/w|-|[5]"},
      {"SELECT 10, 20, 60, 20260102, NULL, 'b', x''", "10|20|60|20260102|-|b|[]"},
      {"SELECT 10, 20, 60, 20260102, NULL, NULL, 'text'", "error"},
      {"SELECT 10, 20, 2147483648, 20260102, NULL, NULL, x'00000000'", "error"},
      {"SELECT '10', 20, 60, 20260102, NULL, NULL, x'00000000'", "error"},
  };
  for (const auto& [sql, expected] : cases) {
    auto st = db->prepare(sql);
    ASSERT_TRUE(st && st->step().value_or(false)) << sql;
    auto span = read_span_row(*st);
    std::string got = "error";
    if (span) {
      got = std::to_string(span->start_ms) + "|" + std::to_string(span->end_ms) + "|" + std::to_string(span->tz_off_min) +
            "|" + std::to_string(span->local_day) + "|" + span->cwd.value_or("-") + "|" + span->git_branch.value_or("-") + "|[";
      for (std::size_t i = 0; i < span->ev.size(); ++i) got += (i ? "," : "") + std::to_string(span->ev[i]);
      got += "]";
    }
    EXPECT_EQ(got, expected) << sql;
  }
}

}  // namespace
}  // namespace pellakin::desktop::tracker
