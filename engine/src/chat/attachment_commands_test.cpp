#include "engine/src/chat/attachment_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/crypto/base64.hpp"
#include "engine/testing/chat_engine.hpp"

namespace pellakin::chat {
namespace {

using pellakin::testing::ChatEngine;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(StageAttachment, CleanNameFileModesAndRecord) {
  ChatEngine e;
  e.add_agent("a1");
  std::string bytes("hello\0world", 11);
  auto a = stage_attachment(e.core(), "a1", "../../x.txt", std::nullopt, crypto::base64_encode(bytes));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->name, "x.txt");
  EXPECT_EQ(a->size, 11);
  EXPECT_EQ(a->mime, "application/octet-stream");
  EXPECT_EQ(a->kind, "file");
  EXPECT_EQ(a->message_id, std::nullopt);
  auto file = e.dir() / "attachments" / "a1" / (std::to_string(a->id) + "-x.txt");
  EXPECT_EQ(testing::read_file(file), bytes);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(e.dir() / "attachments" / "a1"), 0700u);
  EXPECT_EQ(mode_of(e.dir() / "attachments"), 0700u);
  EXPECT_FALSE(std::filesystem::exists(e.dir() / "x.txt"));
  EXPECT_EQ(e.value<std::string>("SELECT name FROM attachments WHERE id = ?1", a->id), "x.txt");

  auto back = get_attachment(e.core(), a->id, "a1");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->mime, "application/octet-stream");
  EXPECT_EQ(crypto::base64_decode(back->data_base64), bytes);
}

TEST(StageAttachment, PayloadsAndLimits) {
  ChatEngine e;
  e.add_agent("a1");
  auto stage = [&](std::string_view data) { return stage_attachment(e.core(), "a1", "f.bin", std::nullopt, data); };
  EXPECT_EQ(stage("data:image/png;base64,aGk=")->size, 2);  // only the payload, the URL's type ignored
  EXPECT_EQ(stage("data:image/png;base64,aGk=")->mime, "application/octet-stream");
  EXPECT_EQ(stage("data:nothing")->size, 0);
  EXPECT_EQ(stage("aGk")->size, 2);  // padding optional
  for (std::string_view bad : {"a*b=", "aGk=\n", "aG=k"}) EXPECT_EQ(stage(bad).error(), "Invalid attachment data") << bad;

  std::string largest = crypto::base64_encode(std::string(26214400, 'z'));
  EXPECT_EQ(largest.size(), 34952536u);
  EXPECT_EQ(stage(largest)->size, 26214400);
  EXPECT_EQ(stage(crypto::base64_encode(std::string(26214401, 'z'))).error(), "Attachment is too large");
  EXPECT_EQ(stage(std::string(34952540, 'A')).error(), "Attachment is too large");
}

TEST(StageAttachment, RefusedAgentsTouchNoFile) {
  ChatEngine e;
  e.add_agent("../evil");
  EXPECT_EQ(stage_attachment(e.core(), "nobody", "a.txt", std::nullopt, "aGk=").error(), "agent not found");
  EXPECT_EQ(stage_attachment(e.core(), "../evil", "a.txt", std::nullopt, "aGk=").error(), "Invalid agent id");
  EXPECT_FALSE(std::filesystem::exists(e.dir() / "attachments"));
  EXPECT_EQ(e.value("SELECT COUNT(*) FROM attachments"), 0);
}

TEST(StageAttachment, WriteFailureRemovesTheRow) {
  ChatEngine e;
  e.add_agent("a1");
  e.exec("INSERT INTO sqlite_sequence (name, seq) VALUES ('attachments', 6)");
  e.dir().write("attachments/a1/7-a.txt", "in the way");  // the next row's file already exists
  ASSERT_EQ(::chmod((e.dir() / "attachments").c_str(), 0700), 0);
  auto r = stage_attachment(e.core(), "a1", "a.txt", std::nullopt, "aGk=");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File exists");
  EXPECT_EQ(e.value("SELECT COUNT(*) FROM attachments"), 0);
  EXPECT_EQ(testing::read_file(e.dir() / "attachments/a1/7-a.txt"), "in the way");
}

TEST(AttachmentMimeKind, Table) {
  struct Case {
    std::string mime, name;
    MimeKind out;
  } cases[] = {
      {"Image/JPG; q=1", "a.bin", {"image/jpeg", "image"}},
      {"application/pdf", "photo.PNG", {"image/png", "image"}},
      {"image/webp", "x", {"image/webp", "image"}},
      {"image/svg+xml", "x.svg", {"image/svg+xml", "file"}},
      {"text/plain; charset=utf-8", "notes.txt", {"text/plain", "file"}},
      {"textplain", "a", {"application/octet-stream", "file"}},
      {"text/plain/x", "a", {"application/octet-stream", "file"}},
      {"text/pl ain", "a", {"application/octet-stream", "file"}},
      {"/plain", "a", {"application/octet-stream", "file"}},
      {"", "a.GIF", {"image/gif", "image"}},
      {"", "archive", {"application/octet-stream", "file"}},
      {"a/" + std::string(99, 'b'), "a", {"application/octet-stream", "file"}},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_mime_kind(c.mime, c.name), c.out) << c.mime << " " << c.name;
}

TEST(GetAttachment, OwnerSizeAndMissingFile) {
  ChatEngine e;
  e.add_agent("a1");
  e.add_agent("a2");
  auto a = stage_attachment(e.core(), "a1", "a.txt", std::string("text/plain"), "aGk=");
  ASSERT_TRUE(a);
  EXPECT_EQ(get_attachment(e.core(), a->id, "a2").error(), "Unknown attachment");
  EXPECT_EQ(get_attachment(e.core(), 404, "a1").error(), "Unknown attachment");
  EXPECT_EQ(get_attachment(e.core(), a->id, "a1")->mime, "text/plain");
  e.exec("UPDATE attachments SET size = 5242881");
  EXPECT_EQ(get_attachment(e.core(), a->id, "a1").error(), "Too large to preview");
  e.exec("UPDATE attachments SET size = 5242880");
  std::filesystem::remove(e.dir() / "attachments" / "a1" / (std::to_string(a->id) + "-a.txt"));
  EXPECT_EQ(get_attachment(e.core(), a->id, "a1").error(), "No such file or directory");
}

TEST(DeleteAttachment, OnlyStagedOnes) {
  ChatEngine e;
  e.add_agent("a1");
  auto staged = stage_attachment(e.core(), "a1", "s.txt", std::nullopt, "aGk=");
  auto sent = stage_attachment(e.core(), "a1", "t.txt", std::nullopt, "aGk=");
  ASSERT_TRUE(staged && sent);
  e.exec("INSERT INTO messages (id, agent_id, role, content, created_at) VALUES (1, 'a1', 'user', '', 0)");
  e.exec("UPDATE attachments SET message_id = 1 WHERE id = " + std::to_string(sent->id));
  auto dir = e.dir() / "attachments" / "a1";

  EXPECT_EQ(delete_attachment(e.core(), sent->id).error(), "Unknown attachment");
  EXPECT_TRUE(std::filesystem::exists(dir / (std::to_string(sent->id) + "-t.txt")));
  EXPECT_TRUE(delete_attachment(e.core(), staged->id));
  EXPECT_FALSE(std::filesystem::exists(dir / (std::to_string(staged->id) + "-s.txt")));
  EXPECT_EQ(e.value("SELECT COUNT(*) FROM attachments"), 1);
  EXPECT_EQ(delete_attachment(e.core(), staged->id).error(), "Unknown attachment");
}

}  // namespace
}  // namespace pellakin::chat
