#include "engine/src/chat/attachment.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/temp_dir.hpp"
#include "engine/src/rt/text_rules.hpp"
#include "engine/testing/chat_seed_fixture.hpp"

namespace pellakin::chat {
namespace {

using pellakin::testing::ChatEngine;

// The six messages, and attachments 10 (message 1), 11 (message 3), 12 (a1's, staged) and 13
// (a2's, staged).
void seed(ChatEngine& e) {
  add_six_messages(e);
  e.exec(R"(
    INSERT INTO attachments (id, agent_id, message_id, name, mime, size, kind, created_at) VALUES
      (10, 'a1', 1, 'report.pdf', 'application/pdf', 5, 'file', 100),
      (11, 'a1', 3, 'other.txt', 'text/plain', 3, 'file', 101),
      (12, 'a1', NULL, 'staged.png', 'image/png', 9, 'image', 102),
      (13, 'a2', NULL, 'theirs.txt', 'text/plain', 1, 'file', 103);
  )");
}

TEST(Attachments, RowsNamesAndLinks) {
  ChatEngine e;
  seed(e);
  sqlite::Database& db = e.db();
  auto st = db.prepare("SELECT id, agent_id, message_id, name, mime, size, kind, created_at FROM attachments "
                       "WHERE id = ?1");
  ASSERT_TRUE(st);
  EXPECT_EQ(fetch_attachment_row(*st, 12).value(),
            (Attachment{12, "a1", std::nullopt, "staged.png", "image/png", 9, "image", 102}));
  st->reset();
  EXPECT_EQ(fetch_attachment_row(*st, 404).value(), std::nullopt);
  st->reset();
  EXPECT_FALSE(fetch_attachment_row_params(*st, int64_t{12}, int64_t{13}));  // one parameter, two values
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
  EXPECT_EQ(e.value<std::optional<int64_t>>("SELECT message_id FROM attachments WHERE id = 12"), std::nullopt);
  EXPECT_TRUE(link_attachments(db, "a1", 5, {12}));
  EXPECT_EQ(link_attachments(db, "a1", 4, {12}).error(), "Unknown attachment");  // already attached
  EXPECT_EQ(link_attachments(db, "a1", 4, {404}).error(), "Unknown attachment");

  auto of_thread = thread_attachments(db, 1);
  ASSERT_TRUE(of_thread);
  ASSERT_EQ(of_thread->size(), 1u);
  EXPECT_EQ((*of_thread)[0].id, 10);
}

TEST(Attachments, JsonKeysInOrder) {
  Attachment staged{8, "a1", std::nullopt, "s.png", "image/png", 1, "image", 8};
  EXPECT_EQ(json::write(attachment_json(staged)),
            R"({"id":8,"agentId":"a1","messageId":null,"name":"s.png","mime":"image/png","size":1,"kind":"image","createdAt":8})");
}

TEST(AttachmentFiles, PathsWritesAndRemoval) {
  testing::TempDir data;
  Attachment a{42, "a1", 1, "report.pdf", "application/pdf", 1, "file", 0};
  Attachment gone{43, "a1", 1, "gone.txt", "text/plain", 1, "file", 0};
  Attachment odd{44, "a1", 1, "../../x", "text/plain", 1, "file", 0};
  Attachment escaping{45, "../a1", 1, "y.txt", "text/plain", 1, "file", 0};
  EXPECT_EQ(attachment_file_path(data.path(), a), data.path() / "attachments" / "a1" / "42-report.pdf");
  EXPECT_EQ(checked_attachment_path(data.path(), a).value(), data.path() / "attachments" / "a1" / "42-report.pdf");
  EXPECT_EQ(attachment_file_path(data.path(), odd).filename(), "44-x");
  EXPECT_EQ(checked_attachment_path(data.path(), escaping).error(), "Invalid agent id");
  for (std::string bad : {"", ".", "..", "a/b", "a b", "a\\b", "é"}) {
    EXPECT_FALSE(attachments_dir(data.path(), bad)) << bad;
  }
  EXPECT_TRUE(attachments_dir(data.path(), "3f2a-B_9"));

  data.write("attachments/a1/.keep", "");
  ASSERT_TRUE(write_attachment_file(data / "attachments/a1/42-report.pdf", std::string("pdf\0data", 8)));
  struct stat st{};
  ASSERT_EQ(::stat((data / "attachments/a1/42-report.pdf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::read_file(data / "attachments/a1/42-report.pdf"), std::string("pdf\0data", 8));
  EXPECT_FALSE(write_attachment_file(data / "attachments/a1/42-report.pdf", "again"));  // only as a new file
  EXPECT_EQ(testing::read_file(data / "attachments/a1/42-report.pdf"), std::string("pdf\0data", 8));

  data.write("attachments/a1/44-x", "x");
  data.write("y.txt", "outside");
  delete_attachment_files(data.path(), {gone, a, odd, escaping});
  EXPECT_FALSE(std::filesystem::exists(data / "attachments/a1/42-report.pdf"));
  EXPECT_FALSE(std::filesystem::exists(data / "attachments/a1/44-x"));
  EXPECT_TRUE(std::filesystem::exists(data / "y.txt"));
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
      {"", "file"},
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

TEST(AttachmentMime, CharactersAllowed) {
  EXPECT_TRUE(mime_chars_ok(""));
  EXPECT_TRUE(mime_chars_ok("application/vnd.ms-excel+xml_1"));
  EXPECT_FALSE(mime_chars_ok("text/plain; charset"));
  EXPECT_FALSE(mime_chars_ok("text/pl\xc3\xa4in"));
}

}  // namespace
}  // namespace pellakin::chat
