#include "engine/src/coding_git/thread_teardown.hpp"

#include <gtest/gtest.h>

#include "engine/src/coding_git/test_schema.hpp"

namespace pellakin::coding_git {
namespace {

TEST(ThreadTeardown, CountsOnlyOpenThreads) {
  testing::TempDir dir;
  sqlite::Database db = testing_db::open_engine_db(dir);
  testing_db::add_agent(db, "a1");
  testing_db::add_agent(db, "a2");
  testing_db::add_channel(db, 7);
  testing_db::add_thread(db, 1, "a1");
  testing_db::add_thread(db, 2, "a1");
  testing_db::add_thread(db, 3, "a1", ", archived", ", 1");
  testing_db::add_thread(db, 4, "a1", ", channel_id", ", 7");
  testing_db::add_thread(db, 5, "a1", ", hidden", ", 1");
  testing_db::add_thread(db, 6, "a2");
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
