#include "engine/src/task_run/compact_after_run.hpp"

#include <gtest/gtest.h>

#include "engine/src/chat/compact_context.hpp"
#include "engine/src/run/task_live_record.hpp"
#include "engine/src/task_run/scripted_run_test.hpp"

namespace pellakin::task_run {
namespace {

using namespace test;

TEST(RunCompaction, AFullCodingChatQueuesOneCompactionAtTheHeadOfTheQueue) {
  RunCase c;
  pellakin::testing::TempDir ws;  // a small folder: the run walks it
  c.f.add_agent("a");
  auto coding = agent::default_agent_coding();
  coding.enabled = true;
  coding.auto_compact_at = 0.5;
  c.f.core().with_db([&](sqlite::Database& db) {
    (void)db.execute("UPDATE agents SET coding_json = ?1, workspace = ?2 WHERE id = 'a'",
                     agent::write_agent_coding(coding), ws.path().string());
  });
  int64_t first = c.f.add_task("a");
  int64_t waiting = c.f.add_task("a", std::nullopt, "waiting message");
  c.f.exec("UPDATE tasks SET status = 'queued' WHERE id = " + std::to_string(waiting));
  int64_t tokens = 120000;
  c.turn.during = [&](core::Core& core, const run::Task& t) {
    run::note_turn_denials_and_context(core, t.id, {}, tokens, 200000);
  };
  c.run(first);
  auto notes = system_notes(c.f);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back(), "Compacting context");
  auto next = c.f.core().with_db([&](sqlite::Database& db) {
    return db.query_value<std::string>(
                 "SELECT prompt FROM tasks WHERE status = 'queued' ORDER BY queue_order, id LIMIT 1")
        .value()
        .value_or("");
  });
  EXPECT_EQ(next, "/compact");

  // The next full run finds the compaction still queued and queues none; a run under the
  // ratio queues none either.
  c.f.exec("UPDATE tasks SET status = 'done' WHERE id = " + std::to_string(waiting));
  c.run(c.f.add_task("a"));
  EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM tasks WHERE prompt = '/compact'"), 1);
  c.f.exec("DELETE FROM tasks WHERE prompt = '/compact'");
  tokens = 99999;
  c.run(c.f.add_task("a"));
  EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM tasks WHERE prompt = '/compact'"), 0);
}

TEST(RunCompaction, ALongChatOfAnotherAgentStartsANewSessionWhenTheOwnerChoseIt) {
  RunCase c;
  c.f.add_agent("a");
  c.f.exec("UPDATE agents SET provider = 'codex', session_id = 's1' WHERE id = 'a'");
  c.turn.during = [&](core::Core& core, const run::Task& t) {
    run::note_turn_denials_and_context(core, t.id, {}, 140000, 200000);
  };
  c.run(c.f.add_task("a"));
  EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM agents WHERE session_id IS NULL"), 0);  // autoNewChat off

  c.f.core().with_db([&](sqlite::Database& db) {
    auto settings = db::read_settings(db).value();
    settings.auto_new_chat = true;
    (void)db::save_settings(db, settings);
  });
  c.f.exec("UPDATE agents SET session_id = 's1'");
  c.run(c.f.add_task("a"));
  EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM agents WHERE session_id IS NULL AND context_tokens = 0"), 1);
  EXPECT_EQ(system_notes(c.f).back(), "This chat got long: the next message starts a new chat");
  EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM tasks WHERE prompt = '/compact'"), 0);

  auto compaction = chat::compact_agent_context(c.f.core(), "a");
  EXPECT_EQ(compaction.error(), "Compaction is only available for claude agents");
  EXPECT_EQ(chat::compact_agent_context(c.f.core(), "nobody").error(), "agent not found");
}

TEST(RunCompaction, PoliciesCompareTokensWithTheirWindow) {
  EXPECT_FALSE(should_compact(CompactTokens{100000}, 99999, 0));
  EXPECT_TRUE(should_compact(CompactTokens{100000}, 100000, 0));
  EXPECT_FALSE(should_compact(CompactRatio{0.7}, 139999, 200000));
  EXPECT_TRUE(should_compact(CompactRatio{0.7}, 140000, 200000));
  EXPECT_FALSE(should_compact(CompactRatio{0.7}, 140000, 0));
  EXPECT_TRUE(should_compact(CompactRatioOrTokens{0.7, 300000}, 300000, 0));
  EXPECT_FALSE(should_compact(CompactRatioOrTokens{0.7, 300000}, 0, 0));
}

}  // namespace
}  // namespace pellakin::task_run
