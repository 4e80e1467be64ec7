#include "engine/src/chat/thread.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/testing/chat_engine.hpp"
#include "engine/src/chat/thread_store.hpp"

namespace pellakin::chat {
namespace {

using pellakin::testing::ChatEngine;

TEST(BranchFrom, ObjectArrayAndUnreadable) {
  EXPECT_EQ(parse_branch_from(R"({"threadId":null,"messageId":12})"), (BranchFrom{std::nullopt, 12}));
  EXPECT_EQ(parse_branch_from(R"({"messageId":12,"more":true})"), (BranchFrom{std::nullopt, 12}));
  EXPECT_EQ(parse_branch_from(R"({"threadId":3,"messageId":12})"), (BranchFrom{3, 12}));
  EXPECT_EQ(parse_branch_from("[3,12]"), (BranchFrom{3, 12}));
  EXPECT_EQ(parse_branch_from("[null,12]"), (BranchFrom{std::nullopt, 12}));
  for (const char* bad : {R"({"threadId":3})", R"({"messageId":1,"messageId":2})", R"({"messageId":"1"})", "[3]",
                          "[1,2,3]", "not json", "12"}) {
    EXPECT_FALSE(parse_branch_from(bad)) << bad;
  }
}

TEST(ThreadRows, ColumnsJsonAndBrokenBranch) {
  ChatEngine e;
  e.add_agent("a1");
  e.add_thread(1, "a1", ", branch_from, worktree_path, branch, workspace_state",
               R"(, '{"threadId":null,"messageId":12}', '/w/1', 'pk/x', 'ready')");
  e.add_thread(2, "a1", ", branch_from", ", 'not json'");
  e.exec("INSERT INTO chat_reads (agent_id, thread_key, last_read_id, unread) VALUES ('a1', 1, 4, 3)");

  auto one = load_thread(e.db(), 1);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->unread, 3);
  EXPECT_EQ((*one)->branch_from, (BranchFrom{std::nullopt, 12}));
  EXPECT_EQ(write_thread_json(**one),
            R"({"id":1,"agentId":"a1","title":"t","titleSource":"auto","archived":false,"createdAt":0,"updatedAt":0,)"
            R"("branchFrom":{"threadId":null,"messageId":12},"unread":3,"workspace":{"state":"ready","path":"/w/1",)"
            R"("branch":"pk/x","baseRef":null,"error":null,"interaction":"default","dirty":null}})");

  auto two = load_thread(e.db(), 2);
  ASSERT_TRUE(two && *two);
  EXPECT_EQ((*two)->branch_from, std::nullopt);
  EXPECT_EQ((*two)->unread, 0);
  EXPECT_EQ(load_thread(e.db(), 3).value(), std::nullopt);

  // A NULL where text is required fails the row.
  auto st = e.db().query(
      "SELECT id, agent_id, NULL, title_source, archived, created_at, updated_at, branch_from, 0, worktree_path, "
      "branch, base_ref, workspace_state, workspace_error, interaction FROM threads WHERE id = 1");
  ASSERT_TRUE(st && *st->step());
  EXPECT_FALSE(thread_from_row(*st));
}

}  // namespace
}  // namespace pellakin::chat
