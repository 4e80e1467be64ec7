#include "engine/src/coding_git/attachments.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "engine/src/coding_git/prompt_queue.hpp"
#include "engine/src/coding_git/test_schema.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/rt/text_rules.hpp"

namespace pellakin::coding_git {
namespace {

// Two agents; agent a1 with threads 1 and 2; messages 1 (thread 1), 2 (thread 1), 3 (thread 2),
// 4 and 5 (no thread), 6 (agent a2, thread 1's id but another agent).
sqlite::Database seeded(const testing::TempDir& dir) {
  sqlite::Database db = testing_db::open_engine_db(dir);
  testing_db::add_agent(db, "a1");
  testing_db::add_agent(db, "a2");
  testing_db::add_thread(db, 1, "a1");
  testing_db::add_thread(db, 2, "a1");
  auto ok = db.exec(R"(
    INSERT INTO messages (id, agent_id, role, content, created_at, thread_id) VALUES
      (1, 'a1', 'user', 'one', 0, 1), (2, 'a1', 'user', 'two', 0, 1), (3, 'a1', 'user', 'three', 0, 2),
      (4, 'a1', 'user', 'four', 0, NULL), (5, 'a1', 'user', 'five', 0, NULL), (6, 'a2', 'user', 'six', 0, 1);
    INSERT INTO attachments (id, agent_id, message_id, name, mime, size, kind, created_at) VALUES
      (10, 'a1', 1, 'report.pdf', 'application/pdf', 5, 'file', 100),
      (11, 'a1', 3, 'other.txt', 'text/plain', 3, 'file', 101),
      (12, 'a1', NULL, 'staged.png', 'image/png', 9, 'image', 102),
      (13, 'a2', NULL, 'theirs.txt', 'text/plain', 1, 'file', 103);
  )");
  EXPECT_TRUE(ok);
  return db;
}

TEST(Attachments, RowsNamesAndLinks) {
  testing::TempDir dir;
  sqlite::Database db = seeded(dir);
  auto st = db.query("SELECT id, agent_id, message_id, name, mime, size, kind, created_at FROM attachments "
                     "WHERE id = 12");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(attachment_from_row(*st), (Attachment{12, "a1", std::nullopt, "staged.png", "image/png", 9, "image", 102}));
  auto wrong = db.query("SELECT name, agent_id, message_id, name, mime, size, kind, created_at FROM attachments");
  ASSERT_TRUE(wrong && *wrong->step());
  EXPECT_FALSE(attachment_from_row(*wrong));

  EXPECT_EQ(attachment_name(db, 10).value(), std::optional<std::string>("report.pdf"));
  EXPECT_EQ(attachment_name(db, 99).value(), std::optional<std::string>());

  // Another agent's attachment fails the whole list; the caller's transaction undoes the rest.
  {
    auto tx = sqlite::Transaction::immediate(db);
    auto r = link_attachments(db, "a1", 5, {12, 13});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Unknown attachment");
  }
  EXPECT_EQ(db.query_value<std::optional<int64_t>>("SELECT message_id FROM attachments WHERE id = 12")->value(),
            std::nullopt);
  EXPECT_TRUE(link_attachments(db, "a1", 5, {12}));
  EXPECT_EQ(link_attachments(db, "a1", 4, {12}).error(), "Unknown attachment");  // already attached
  EXPECT_EQ(link_attachments(db, "a1", 4, {404}).error(), "Unknown attachment");

  auto of_thread = thread_attachments(db, 1);
  ASSERT_TRUE(of_thread);
  ASSERT_EQ(of_thread->size(), 1u);
  EXPECT_EQ((*of_thread)[0].id, 10);
}

TEST(Attachments, FilesAreRemovedAndMissingOnesSkipped) {
  testing::TempDir data;
  Attachment a{42, "a1", 1, "report.pdf", "application/pdf", 1, "file", 0};
  Attachment gone{43, "a1", 1, "gone.txt", "text/plain", 1, "file", 0};
  Attachment odd{44, "a1", 1, "../../x", "text/plain", 1, "file", 0};
  EXPECT_EQ(attachment_file_path(data.path(), a), data.path() / "attachments" / "a1" / "42-report.pdf");
  EXPECT_EQ(attachment_file_path(data.path(), odd).filename(), "44-x");
  data.write("attachments/a1/42-report.pdf", "pdf");
  data.write("attachments/a1/44-x", "x");
  delete_attachment_files(data.path(), {gone, a, odd});
  EXPECT_FALSE(std::filesystem::exists(data.path() / "attachments" / "a1" / "42-report.pdf"));
  EXPECT_FALSE(std::filesystem::exists(data.path() / "attachments" / "a1" / "44-x"));
}

TEST(AttachmentNames, SanitizeTable) {
  std::string emoji;
  for (int i = 0; i < 100; ++i) emoji += "\xe2\x82\xac";  // three bytes each
  struct Case {
    std::string in, out;
  } cases[] = {
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\me\\notes.txt", "notes.txt"},
      {"\x01\x02\x1f", "file"},
      {"..", "file"},
      {" spaced .txt ", "spaced .txt"},
      {std::string(296, 'n') + ".pdf", std::string(116, 'n') + ".pdf"},
      {std::string(200, 'n') + "." + std::string(19, 'e'), std::string(120, 'n')},
      {emoji, emoji.substr(0, 66 * 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(rt::sanitize_attachment_name(c.in), c.out) << c.in;
  std::string long_safe(300, 'z');
  EXPECT_EQ(rt::escape_path_chars(long_safe), long_safe);
  EXPECT_EQ(rt::escape_path_chars("a\tb"), "ab");
}

TEST(ThreadTitles, CheckedAndAutomatic) {
  std::string emoji200;
  for (int i = 0; i < 200; ++i) emoji200 += "\xf0\x9f\x98\x80";
  EXPECT_EQ(check_thread_title("  Plan  "), "Plan");
  EXPECT_EQ(check_thread_title(emoji200), emoji200);
  EXPECT_EQ(check_thread_title(std::string(201, 't')).error(), "Thread title is too long");
  EXPECT_EQ(check_thread_title(" \t ").error(), "Thread title is required");
  rt::register_secrets(std::string("title-secret-1"));
  EXPECT_EQ(check_thread_title("about title-secret-1"), "about [REDACTED]");

  std::string line61 = std::string(58, 'x') + "   yz";  // 63 characters: cut at 59, spaces dropped
  EXPECT_EQ(title_from_text("\n \r\n" + line61 + "\nnext"), std::string(58, 'x') + "\xe2\x80\xa6");
  EXPECT_EQ(title_from_text(std::string(60, 'q')), std::string(60, 'q'));
  EXPECT_EQ(title_from_text("  \n\t\n"), std::nullopt);
  EXPECT_EQ(title_from_text("  first line  \r\nsecond"), "first line");
}

TEST(PromptQueue, ReplyLinksStayInsideOneConversation) {
  testing::TempDir dir;
  sqlite::Database db = seeded(dir);
  EXPECT_EQ(link_reply_to(db, 2, 1, "a1", 1).value(), std::optional<int64_t>(1));
  EXPECT_EQ(link_reply_to(db, 2, 3, "a1", 1).value(), std::optional<int64_t>());  // another thread
  EXPECT_EQ(link_reply_to(db, 2, 6, "a1", 1).value(), std::optional<int64_t>());  // another agent
  EXPECT_EQ(link_reply_to(db, 2, 99, "a1", 1).value(), std::optional<int64_t>());
  EXPECT_EQ(link_reply_to(db, 5, 4, "a1", std::nullopt).value(), std::optional<int64_t>(4));  // both outside threads
  EXPECT_EQ(db.query_value<int64_t>("SELECT reply_to FROM messages WHERE id = 2")->value(), 1);
}

TEST(PromptQueue, EffortAndPendingPrompts) {
  EffortMap efforts;
  set_task_effort(efforts, 1, EffortChoice{"high", true});
  set_task_effort(efforts, 2, EffortChoice{"High", false});
  set_task_effort(efforts, 3, EffortChoice{"max", false});
  set_task_effort(efforts, 4, std::nullopt);
  set_task_effort(efforts, 1, EffortChoice{"low", false});
  EXPECT_EQ(task_effort(efforts, 1), (EffortChoice{"low", false}));
  EXPECT_EQ(efforts.by_task.size(), 1u);
  forget_task_effort(efforts, 1);
  forget_task_effort(efforts, 9);
  EXPECT_TRUE(efforts.by_task.empty());

  PendingPromptSet pending;
  locked_set_insert(pending, 7);
  locked_set_insert(pending, 7);
  EXPECT_EQ(pending.ids, std::set<int64_t>{7});
}

}  // namespace
}  // namespace pellakin::coding_git
