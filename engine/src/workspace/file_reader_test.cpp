#include "engine/src/workspace/file_reader.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/fs/fd.hpp"
#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/workspace/workspace_paths.hpp"

namespace pellakin::workspace {
namespace {

namespace readerfs = std::filesystem;

Json read_json(const std::string& root, const std::string& rel, uint64_t offset = 0, uint64_t limit = 200000) {
  auto resolved = resolve_workspace_path(root, rel);
  if (!resolved) return Json(resolved.error());
  auto reply = workspace_file_read(root, *resolved, offset, limit);
  if (!reply) return Json(reply.error());
  return *json::parse(*reply);
}

TEST(FileReader, ReadsCharacterWindowsOfText) {
  pellakin::testing::TempDir dir;
  dir.write("ws/ten.txt", "0123456789");
  dir.write("ws/empty.txt", "");
  const std::string root = readerfs::canonical(dir / "ws").string();
  struct Case {
    const char* file;
    uint64_t offset, limit;
    const char* reply;
  };
  const Case cases[] = {
      {"ten.txt", 3, 4, R"({"kind":"text","text":"3456","dataUrl":null,"size":10,"truncated":true})"},
      {"ten.txt", 3, 200000, R"({"kind":"text","text":"3456789","dataUrl":null,"size":10,"truncated":false})"},
      {"ten.txt", 30, 5, R"({"kind":"text","text":"","dataUrl":null,"size":10,"truncated":false})"},
      {"ten.txt", 3, 0, R"({"kind":"text","text":"","dataUrl":null,"size":10,"truncated":true})"},
      {"empty.txt", 0, 10, R"({"kind":"text","text":"","dataUrl":null,"size":0,"truncated":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(read_json(root, c.file, c.offset, c.limit)), c.reply) << c.file;
}

TEST(FileReader, CutsAtTheByteCapWithoutAHalfCharacter) {
  pellakin::testing::TempDir dir;
  // "é" is two bytes: a cap of 4 × (0 + 1) bytes holds "aé" and the first byte of the next one.
  auto path = dir.write("e.txt", "a\xC3\xA9\xC3\xA9\xC3\xA9");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto window = read_text_window(fd.get(), 7, 0, 1);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->text, "a");
  EXPECT_TRUE(window->truncated);
  ::lseek(fd.get(), 0, SEEK_SET);
  auto wide = read_text_window(fd.get(), 7, 1, 5);  // cap 24 covers the file
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->text, "\xC3\xA9\xC3\xA9\xC3\xA9");
  EXPECT_FALSE(wide->truncated);
}

TEST(FileReader, AnswersMediaBinaryFoldersAndPipesWithoutWaiting) {
  pellakin::testing::TempDir dir;
  dir.write("ws/photo.PNG", std::string("\x89PNG\r\n\x1a\n", 8));
  dir.write("ws/blob", std::string("ab\0cd", 5));
  readerfs::create_directories(dir / "ws/sub");
  const std::string root = readerfs::canonical(dir / "ws").string();
  ASSERT_EQ(::mkfifo((dir / "ws/pipe").c_str(), 0600), 0);

  EXPECT_EQ(json::write(read_json(root, "photo.PNG")),
            R"({"kind":"image","text":null,"dataUrl":"data:image/png;base64,iVBORw0KGgo=","size":8,"truncated":false})");
  EXPECT_EQ(json::write(read_json(root, "blob")),
            R"({"kind":"binary","text":null,"dataUrl":null,"size":5,"truncated":false})");
  // Nothing writes to the pipe: it is described, never opened.
  EXPECT_EQ(read_json(root, "pipe")["kind"], "binary");
  EXPECT_EQ(read_json(root, "sub"), Json("Path is a folder"));
  EXPECT_EQ(read_json(root, "../x"), Json(std::string(outside_root_text)));
  EXPECT_EQ(read_json(root, "gone.txt"), Json("File not found"));
}

TEST(FileReader, ALinkSwappedInAfterTheCheckNeverYieldsTheOutsideFile) {
  pellakin::testing::TempDir dir;
  dir.write("ws/docs/notes.txt", "inside");
  dir.write("secret/notes.txt", "outside");
  const std::string root = readerfs::canonical(dir / "ws").string();
  auto resolved = resolve_workspace_path(root, "docs/notes.txt");
  ASSERT_TRUE(resolved);
  // The folder on the checked path becomes a link out of the root before the read.
  readerfs::rename(dir / "ws/docs", dir / "ws/docs-old");
  readerfs::create_directory_symlink(dir / "secret", dir / "ws/docs");
  auto reply = workspace_file_read(root, *resolved, 0, 100);
  ASSERT_FALSE(reply) << *reply;
  EXPECT_EQ(reply.error(), "File not found");
  // And the file itself swapped for a link to the outside file.
  readerfs::remove(dir / "ws/docs");
  readerfs::rename(dir / "ws/docs-old", dir / "ws/docs");
  readerfs::remove(dir / "ws/docs/notes.txt");
  readerfs::create_symlink(dir / "secret/notes.txt", dir / "ws/docs/notes.txt");
  auto swapped = workspace_file_read(root, *resolved, 0, 100);
  ASSERT_FALSE(swapped) << *swapped;
}

}  // namespace
}  // namespace pellakin::workspace
