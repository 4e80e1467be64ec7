#include "engine/src/chat/message.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/src/chat/message_store.hpp"
#include "engine/testing/chat_seed_fixture.hpp"

namespace pellakin::chat {
namespace {

using pellakin::testing::ChatEngine;

TEST(MessageJson, EmptyPartsAndFullParts) {
  Message bare{.id = 3, .agent_id = "a1", .role = "user", .content = "hi", .created_at = 9};
  EXPECT_EQ(json::write_sorted(write_message_json(bare)),
            R"({"agentId":"a1","attachments":[],"compaction":null,"content":"hi","createdAt":9,"id":3,)"
            R"("meta":null,"reaction":null,"replyTo":null,"role":"user","step":null,"threadId":null})");

  Message full = bare;
  full.thread_id = 5;
  full.reply_to = 2;
  full.reaction = "+1";
  full.step = run::Step{"tool", "Bash", "done", 12, std::nullopt};
  full.compaction = Compaction{100, 40};
  full.meta = MessageMeta{{Denial{"rm -rf x", std::nullopt}, Denial{"curl", "Bash"}}};
  full.attachments = {Attachment{7, "a1", 3, "r.pdf", "application/pdf", 10, "file", 8}};
  Json j = write_message_json(full);
  EXPECT_EQ(pellakin::testing::keys_of(j),
            (std::vector<std::string>{"id", "agentId", "role", "content", "createdAt", "reaction", "threadId",
                                      "attachments", "step", "replyTo", "compaction", "meta"}));
  EXPECT_EQ(json::write(j["step"]), R"({"kind":"tool","name":"Bash","status":"done","durationMs":12,"parentId":null})");
  EXPECT_EQ(json::write(j["meta"]), R"({"denials":[{"command":"rm -rf x","tool":null},{"command":"curl","tool":"Bash"}]})");
  EXPECT_EQ(json::write(j["compaction"]), R"({"before":100,"after":40})");
  EXPECT_EQ(j["attachments"].size(), 1u);
}

TEST(MessageSideRecords, ReadOrRefused) {
  EXPECT_EQ(parse_compaction(R"({"after":4,"x":[],"before":9})"), (Compaction{9, 4}));
  EXPECT_EQ(parse_compaction("[9,4]"), (Compaction{9, 4}));
  EXPECT_EQ(parse_message_meta("{}"), MessageMeta{});
  EXPECT_EQ(parse_message_meta(R"({"denials":[{"command":"ls"},["rm","Bash"]]})"),
            (MessageMeta{{Denial{"ls", std::nullopt}, Denial{"rm", "Bash"}}}));
  Compaction c{1, 2};
  EXPECT_EQ(parse_compaction(write_compaction(c)), c);
  // The form the run stores after blocked calls.
  EXPECT_EQ(parse_message_meta(R"({"denials":[{"tool":"y","command":"x"}]})"), (MessageMeta{{Denial{"x", "y"}}}));
  for (const char* bad : {R"({"before":1})", R"({"before":1,"after":2,"before":3})", R"({"before":1.5,"after":2})",
                          "[1]", "7"}) {
    EXPECT_FALSE(parse_compaction(bad)) << bad;
  }
  for (const char* bad : {R"({"denials":[{"tool":"x"}]})", R"({"denials":{}})", R"({"denials":[{"command":1}]})"}) {
    EXPECT_FALSE(parse_message_meta(bad)) << bad;
  }
}

TEST(MessageRows, SideColumnsThatDoNotReadAreNone) {
  ChatEngine e;
  e.add_agent("a1");
  e.exec(R"(INSERT INTO messages (id, agent_id, role, content, created_at, step, compaction, meta) VALUES
      (1, 'a1', 'tool', 'x', 5, '{"name":"Bash","kind":"tool","status":"done"}', '{"before":3,"after":1}', '{}'),
      (2, 'a1', 'tool', 'y', 6, '{"name":"Bash","kind":"tool"}', 'not json', '{"denials":7}'),
      (3, 'a1', 'tool', 'z', 7, NULL, NULL, NULL))");
  e.exec("INSERT INTO attachments (agent_id, message_id, name, mime, size, kind, created_at) "
         "VALUES ('a1', 1, 'f', 'text/plain', 1, 'file', 0)");
  auto st = e.db().prepare(std::string("SELECT ") + std::string(MESSAGE_COLUMNS) + " FROM messages WHERE id = ?1");
  ASSERT_TRUE(st);
  auto one = query_row_message(*st, int64_t{1});
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->step, (run::Step{"tool", "Bash", "done", std::nullopt, std::nullopt}));
  EXPECT_EQ(one->compaction, (Compaction{3, 1}));
  EXPECT_EQ(one->meta, MessageMeta{});
  EXPECT_TRUE(one->attachments.empty());
  st->reset();
  auto two = query_row_message(*st, int64_t{2});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->content, "y");
  EXPECT_FALSE(two->step || two->compaction || two->meta);
  st->reset();
  auto none = query_row_message(*st, int64_t{99});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Query returned no rows");
  st->reset();
  EXPECT_FALSE(query_row_message(*st, int64_t{1}, int64_t{2}));  // two values for one parameter

  auto bad = e.db().query(
      "SELECT id, agent_id, role, NULL, created_at, reaction, thread_id, step, reply_to, compaction, meta "
      "FROM messages WHERE id = 3");
  ASSERT_TRUE(bad && *bad->step());
  EXPECT_FALSE(map_message_row(*bad));
}

TEST(MessageInsert, ThreadTimeAndReadMarkers) {
  ChatEngine e;
  add_a1_threads(e);
  sqlite::Database& db = e.db();

  auto user = insert_message(db, "a1", 1, "user", "hello");
  ASSERT_TRUE(user) << user.error().message;
  EXPECT_EQ(user->thread_id, 1);
  EXPECT_EQ(e.value("SELECT updated_at FROM threads WHERE id = 1"), user->created_at);
  EXPECT_EQ(e.value("SELECT COUNT(*) FROM chat_reads"), 0);

  auto first = insert_message(db, "a1", 1, "assistant", "one");
  ASSERT_TRUE(first);
  EXPECT_EQ(e.value("SELECT last_read_id FROM chat_reads WHERE agent_id = 'a1' AND thread_key = 1"), first->id - 1);
  auto second = insert_message(db, "a1", 1, "assistant", "two");
  ASSERT_TRUE(second);
  EXPECT_EQ(e.value("SELECT unread FROM chat_reads WHERE thread_key = 1"), 2);
  EXPECT_EQ(e.value("SELECT last_read_id FROM chat_reads WHERE thread_key = 1"), first->id - 1);

  ASSERT_TRUE(insert_message(db, "a1", std::nullopt, "assistant", "main"));
  EXPECT_EQ(e.value("SELECT unread FROM chat_reads WHERE thread_key = 0"), 1);
  ASSERT_TRUE(insert_message(db, "a1", 2, "assistant", "hidden"));
  ASSERT_TRUE(insert_message(db, "a1", 3, "assistant", "channel"));
  EXPECT_EQ(e.value("SELECT COUNT(*) FROM chat_reads"), 2);
  EXPECT_FALSE(insert_message(db, "a1", 404, "user", "no such thread"));
}

TEST(MessageReplies, LinksStayInsideOneChat) {
  ChatEngine e;
  add_six_messages(e);
  sqlite::Database& db = e.db();
  EXPECT_EQ(link_reply_to(db, 2, 1, "a1", 1).value(), std::optional<int64_t>(1));
  EXPECT_EQ(link_reply_to(db, 2, 3, "a1", 1).value(), std::optional<int64_t>());  // another thread
  EXPECT_EQ(link_reply_to(db, 2, 6, "a1", 1).value(), std::optional<int64_t>());  // another agent
  EXPECT_EQ(link_reply_to(db, 2, 99, "a1", 1).value(), std::optional<int64_t>());
  EXPECT_EQ(link_reply_to(db, 5, 4, "a1", std::nullopt).value(), std::optional<int64_t>(4));  // both in the main chat
  EXPECT_EQ(e.value("SELECT reply_to FROM messages WHERE id = 2"), 1);
}

TEST(MessageAttachments, EachListedMessageGetsOnlyItsOwn) {
  ChatEngine e;
  e.add_agent("a1");
  e.add_agent("a2");
  e.exec(R"(INSERT INTO messages (id, agent_id, role, content, created_at) VALUES
      (5, 'a1', 'user', '', 0), (6, 'a1', 'user', '', 0), (9, 'a1', 'user', '', 0), (7, 'a2', 'user', '', 0);
    INSERT INTO attachments (id, agent_id, message_id, name, mime, size, kind, created_at) VALUES
      (1, 'a1', 9, 'b', 'text/plain', 1, 'file', 0), (2, 'a1', 6, 'in-between', 'text/plain', 1, 'file', 0),
      (3, 'a1', 9, 'a', 'text/plain', 1, 'file', 0), (4, 'a2', 7, 'theirs', 'text/plain', 1, 'file', 0))");
  std::vector<Message> list(2);
  list[0].id = 9;
  list[1].id = 5;
  list[1].attachments = {Attachment{}};  // replaced
  ASSERT_TRUE(load_attachments(e.db(), "a1", list));
  ASSERT_EQ(list[0].attachments.size(), 2u);
  EXPECT_EQ(list[0].attachments[0].id, 1);
  EXPECT_EQ(list[0].attachments[1].id, 3);
  EXPECT_TRUE(list[1].attachments.empty());
  std::vector<Message> empty;
  EXPECT_TRUE(load_attachments(e.db(), "a1", empty));
}

}  // namespace
}  // namespace pellakin::chat
