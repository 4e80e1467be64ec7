#include "engine/src/coding_git/thread_teardown.hpp"

#include <gtest/gtest.h>

#include "engine/src/coding_git/test_schema.hpp"

namespace pellakin::coding_git {
namespace {

TEST(ThreadTeardown, CountsOnlyOpenThreads) {
  sqlite::Database db = testing_db::open_with_tables();
  ASSERT_TRUE(db.exec(R"(
    INSERT INTO agents (id) VALUES ('a1'), ('a2');
    INSERT INTO threads (agent_id, archived, channel_id, hidden) VALUES
      ('a1', 0, NULL, 0), ('a1', 0, NULL, 0), ('a1', 1, NULL, 0), ('a1', 0, 7, 0), ('a1', 0, NULL, 1),
      ('a2', 0, NULL, 0);
  )"));
  EXPECT_EQ(count_open_threads(db, "a1").value(), 2);
  EXPECT_EQ(count_open_threads(db, "nobody").value(), 0);
}

TEST(ThreadTeardown, ClearsSessionApprovalsByAgentOrThread) {
  auto fill = [](SessionApprovals& s) {
    s.entries = {{1, "a1", "Bash", "tool"}, {2, "a1", "Bash", "tool"}, {std::nullopt, "a1", "Edit", "tool"},
                 {1, "a2", "Bash", "tool"}, {std::nullopt, "a2", "Edit", "tool"}};
  };
  SessionApprovals s;
  fill(s);
  clear_session_approvals(s, std::string("a1"), false, 1);
  EXPECT_EQ(s.entries, (std::set<SessionApproval>{{1, "a2", "Bash", "tool"}, {std::nullopt, "a2", "Edit", "tool"}}));

  fill(s);
  clear_session_approvals(s, std::nullopt, true, 1);
  EXPECT_EQ(s.entries.size(), 3u);  // only thread 1's, of both agents; entries without a thread stay
  EXPECT_FALSE(s.entries.contains({1, "a1", "Bash", "tool"}));
  EXPECT_FALSE(s.entries.contains({1, "a2", "Bash", "tool"}));
}

}  // namespace
}  // namespace pellakin::coding_git
