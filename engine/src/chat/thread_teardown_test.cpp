#include "engine/src/chat/thread_teardown.hpp"

#include <gtest/gtest.h>

namespace pellakin::chat {
namespace {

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
}  // namespace pellakin::chat
