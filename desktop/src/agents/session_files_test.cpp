// Session files found under a scripted home folder and read a pass at a time.
#include "desktop/src/agents/session_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "base/text/fnv1a.hpp"

namespace pellakin::desktop::agents {
namespace {

std::string user_line(int second, const std::string& text = "hi") {
  return R"({"type":"user","timestamp":"2026-01-02T10:00:)" + std::string(second < 10 ? "0" : "") +
         std::to_string(second) + R"(Z","cwd":"/w","message":{"content":")" + text + "\"}}\n";
}

void append(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::app | std::ios::binary);
  out << bytes;
}

std::vector<std::string> relative(const pellakin::testing::TempDir& home, const std::vector<SessionFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files)
    out.push_back(f.path.substr(home.path().string().size() + 1) + "|" + f.agent_id + "|" +
                  f.folder_session.value_or("-"));
  return out;
}

TEST(SessionFiles, DiscoveryWalksInByteOrderWithinItsDepths) {
  pellakin::testing::TempDir home;
  for (const char* f : {".claude/projects/p/s1.jsonl", ".claude/projects/p/s1/subagents/agent-7.jsonl",
                        ".claude/projects/p/s1/subagents/notes.jsonl", ".claude/projects/p/s1/subagents/x/y/agent-2.jsonl",
                        ".claude/projects/p/s1/subagents/x/y/z/agent-3.jsonl", ".claude/projects/p/.jsonl",
                        ".claude/projects/B/a.jsonl", ".claude/projects/a/b.jsonl",
                        ".codex/sessions/2025/01/02/rollout-1.jsonl", ".codex/sessions/2025/01/02/rollout.jsonl",
                        ".codex/sessions/history.jsonl", ".codex/sessions/a/b/c/d/e/rollout-deep.jsonl",
                        ".codex/sessions/a/b/c/d/rollout-4.jsonl", ".codex/archived_sessions/rollout-old.jsonl"})
    home.write(f, "");
  std::filesystem::create_directories(home / "elsewhere");
  home.write("elsewhere/s9.jsonl", "");
  std::filesystem::create_directory_symlink(home / "elsewhere", home / ".claude/projects/q");
  EXPECT_EQ(relative(home, discover_session_files(home.path().string())),
            (std::vector<std::string>{
                ".claude/projects/B/a.jsonl||a",
                ".claude/projects/a/b.jsonl||b",
                ".claude/projects/p/.jsonl||",
                ".claude/projects/p/s1/subagents/agent-7.jsonl|agent-7|s1",
                ".claude/projects/p/s1/subagents/x/y/agent-2.jsonl|agent-2|s1",
                ".claude/projects/p/s1.jsonl||s1",
                ".codex/sessions/2025/01/02/rollout-1.jsonl||-",
                ".codex/sessions/a/b/c/d/rollout-4.jsonl||-",
                ".codex/archived_sessions/rollout-old.jsonl||-",
            }));
  EXPECT_TRUE(discover_session_files((home / "nobody").string()).empty());
}

TEST(SessionFiles, NamesThatAreNotUtf8AreLeftOut) {
  pellakin::testing::TempDir home;
  home.write(".claude/projects/p/s\xFF.jsonl", "");
  home.write(".claude/projects/p/caf\xC3\xA9.jsonl", "");
  home.write(".claude/projects/q\xC3/s2.jsonl", "");
  EXPECT_EQ(list_dir_sorted((home / ".claude/projects").string()), (std::vector<std::string>{"p"}));
  EXPECT_EQ(relative(home, discover_session_files(home.path().string())),
            (std::vector<std::string>{".claude/projects/p/caf\xC3\xA9.jsonl||caf\xC3\xA9"}));
}

class IngestPassTest : public ::testing::Test {
 protected:
  IngestBatch pass(const IngestLimits& limits = {}) {
    counters = {};
    auto batch = run_ingest_pass(home.path().string(), state, 7, counters, limits);
    state = batch.state;
    return batch;
  }
  pellakin::testing::TempDir home;
  IngestState state;
  IngestCounters counters;
};

TEST_F(IngestPassTest, ANewFileIsReadToItsLastLineFeedAndAgainOnlyWhenItGrows) {
  std::string body;
  for (int i = 0; body.size() < 5000; ++i) body += user_line(i % 60, std::string(100, 'a'));
  auto path = home.write(".claude/projects/p/s1.jsonl", body + R"({"type":"user")");
  auto first = pass();
  ASSERT_EQ(first.files.size(), 1u);
  EXPECT_EQ(first.generation, 7u);
  const auto& f = first.files[0];
  EXPECT_EQ(f.from_offset, 0);
  EXPECT_EQ(f.new_offset, static_cast<int64_t>(body.size()));
  EXPECT_EQ(f.folder_session, "s1");
  EXPECT_EQ(f.events.size(), body.size() / user_line(0, std::string(100, 'a')).size());
  EXPECT_EQ(f.head_hash, head_fingerprint(body.substr(0, 4096)));
  EXPECT_EQ(text::fnv1a_64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_TRUE(pass().files.empty());

  append(path, "}\n");  // the half line is now whole
  auto grown = pass();
  ASSERT_EQ(grown.files.size(), 1u);
  EXPECT_EQ(grown.files[0].from_offset, static_cast<int64_t>(body.size()));
  EXPECT_EQ(grown.files[0].events.size(), 0u);  // no timestamp: read, yields nothing
  EXPECT_EQ(grown.files[0].new_offset, std::filesystem::file_size(path));
  EXPECT_FALSE(grown.files[0].reset);

  // Same size, first 4 KiB replaced in place: read again from the start.
  std::string replaced = std::filesystem::file_size(path) > 0 ? body : "";
  replaced[200] = 'b';
  {
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(200);
    out << 'b';
  }
  auto rewritten = pass();
  ASSERT_EQ(rewritten.files.size(), 0u) << "same size and offset: unchanged by status";
  append(path, user_line(59));
  rewritten = pass();
  ASSERT_EQ(rewritten.files.size(), 1u);
  EXPECT_TRUE(rewritten.files[0].reset);
  EXPECT_EQ(rewritten.files[0].from_offset, 0);

  // Truncated and written again: a reset with only the new lines.
  std::filesystem::resize_file(path, 0);
  append(path, user_line(1));
  auto truncated = pass();
  ASSERT_EQ(truncated.files.size(), 1u);
  EXPECT_TRUE(truncated.files[0].reset);
  EXPECT_EQ(truncated.files[0].events.size(), 1u);

  std::filesystem::remove(path);
  auto gone = pass();
  EXPECT_EQ(gone.gone.size(), 1u);
  EXPECT_TRUE(gone.state.cursors.empty());
}

TEST_F(IngestPassTest, HostileLinesCostOnlyThemselves) {
  IngestLimits limits{.run_budget = 1 << 20, .min_file_read = 1 << 16, .chunk = 4096, .longest_line = 10'000};
  std::string body = user_line(1) + "{\"type\":\"user\",\"x\":" + std::string(9'000, '[') + "\n" + user_line(2) + std::string(50'000, 'x') + "\n" +
                     "{\"type\":\"user\",\"x\":\"\xff\xfe\"}\n" + "{\"type\":\"user\"\n" + user_line(3);
  home.write(".claude/projects/p/s1.jsonl", body);
  auto batch = pass(limits);
  ASSERT_EQ(batch.files.size(), 1u);
  EXPECT_EQ(batch.files[0].events.size(), 3u);
  EXPECT_EQ(batch.files[0].new_offset, static_cast<int64_t>(body.size()));
  EXPECT_EQ(counters.bad_lines, 3u);  // the brackets, the bad UTF-8 and the cut object; the long line is skipped
}

TEST_F(IngestPassTest, TheBudgetReadsLargeFilesInPartsWithoutStarvingThem) {
  IngestLimits limits{.run_budget = 40'000, .min_file_read = 10'000, .chunk = 4096, .longest_line = 100'000};
  std::string big;
  for (int i = 0; big.size() < 100'000; ++i) big += user_line(i % 60);
  home.write(".claude/projects/a/small.jsonl", user_line(1) + user_line(2));
  auto big_path = home.write(".claude/projects/b/big.jsonl", big);
  int passes = 0;
  std::size_t events = 0;
  while (true) {
    auto batch = pass(limits);
    ++passes;
    for (const auto& f : batch.files)
      if (f.path == big_path.string()) events += f.events.size();
    if (!batch.more_to_read) break;
    ASSERT_LT(passes, 10);
  }
  EXPECT_EQ(passes, 3);
  EXPECT_EQ(events, big.size() / user_line(0).size());
  EXPECT_EQ(state.cursors.size(), 2u);
}

TEST_F(IngestPassTest, SubagentAndCodexFilesCarryTheirSessionAndLinksAreSkipped) {
  home.write(".claude/projects/p/s1/subagents/agent-7.jsonl", user_line(1));
  home.write(".codex/sessions/2026/01/02/rollout-a.jsonl",
             R"({"type":"session_meta","timestamp":"2026-01-02T10:00:00Z","payload":{"id":"codex-1","cwd":"/c"}})"
             "\n");
  home.write("real.jsonl", user_line(2));
  std::filesystem::create_symlink(home / "real.jsonl", home / ".claude/projects/p/linked.jsonl");
  auto batch = pass();
  ASSERT_EQ(batch.files.size(), 2u);
  EXPECT_EQ(batch.files[0].agent_id, "agent-7");
  EXPECT_EQ(batch.files[0].folder_session, "s1");
  EXPECT_TRUE(batch.files[0].is_sidechain);
  EXPECT_EQ(batch.files[0].events.at(0).kind, 2);
  EXPECT_EQ(batch.files[1].folder_session, "codex-1");
  EXPECT_EQ(batch.files[1].source, SessionSource::codex);
}

}  // namespace
}  // namespace pellakin::desktop::agents
