// File requests of an agent against a real folder tree, links included.
#include "engine/src/acp/acp_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/testing/temp_dir.hpp"

namespace pellakin::acp {
namespace {

class AgentFiles : public ::testing::Test {
 protected:
  AgentFiles() {
    std::filesystem::create_directories(dir / "ws");
    std::filesystem::create_directories(dir / "outside");
    dir.write("ws/four.txt", "a\nb\nc\nd\n");
    dir.write("outside/secret.txt", "secret");
  }
  std::string ws() const { return (dir / "ws").string(); }
  testing::TempDir dir;
};

TEST_F(AgentFiles, ReadsWholeTextsAndLineRanges) {
  std::string file = (dir / "ws/four.txt").string();
  EXPECT_EQ(acp_read_text_file({ws()}, file, std::nullopt, std::nullopt), "a\nb\nc\nd\n");
  EXPECT_EQ(acp_read_text_file({ws()}, file, 3, 2), "c\nd\n");
  EXPECT_EQ(acp_read_text_file({ws()}, file, 0, 1), "a\n");
  EXPECT_EQ(acp_read_text_file({ws()}, file, 2, std::nullopt), "b\nc\nd\n");
  EXPECT_EQ(acp_read_text_file({ws()}, file, 1, 0), "");
  // The second root (the attachments folder) is readable as well.
  EXPECT_EQ(acp_read_text_file({ws(), (dir / "outside").string()}, (dir / "outside/secret.txt").string(), std::nullopt,
                               std::nullopt),
            "secret");
}

TEST_F(AgentFiles, ReadRefusesRelativeOutsideLinkedAndMissingPaths) {
  std::filesystem::create_symlink(dir / "outside/secret.txt", dir / "ws/link.txt");
  FileError outside{error_internal, std::string(outside_workspace)};
  EXPECT_EQ(acp_read_text_file({ws()}, "four.txt", std::nullopt, std::nullopt).error(), outside);
  EXPECT_EQ(acp_read_text_file({ws()}, "", std::nullopt, std::nullopt).error(), outside);
  EXPECT_EQ(acp_read_text_file({ws()}, (dir / "outside/secret.txt").string(), std::nullopt, std::nullopt).error(), outside);
  EXPECT_EQ(acp_read_text_file({ws()}, (dir / "ws/../outside/secret.txt").string(), std::nullopt, std::nullopt).error(),
            outside);
  EXPECT_EQ(acp_read_text_file({ws()}, (dir / "ws/link.txt").string(), std::nullopt, std::nullopt).error(), outside);
  EXPECT_EQ(acp_read_text_file({ws()}, (dir / "ws/none.txt").string(), std::nullopt, std::nullopt).error(),
            (FileError{error_not_found, "File not found"}));
  dir.write("ws/bin.dat", std::string("\xff\x00", 2));
  EXPECT_EQ(acp_read_text_file({ws()}, (dir / "ws/bin.dat").string(), std::nullopt, std::nullopt).error().code,
            error_internal);
}

TEST_F(AgentFiles, WritesCreateFoldersAndReplaceContent) {
  ASSERT_TRUE(acp_write_text_file(ws(), (dir / "ws/new/deep/file.txt").string(), "hello"));
  EXPECT_EQ(testing::read_file(dir / "ws/new/deep/file.txt"), "hello");
  ASSERT_TRUE(acp_write_text_file(ws(), (dir / "ws/four.txt").string(), "short"));
  EXPECT_EQ(testing::read_file(dir / "ws/four.txt"), "short");
}

TEST_F(AgentFiles, WritesNeverLeaveTheWorkspace) {
  FileError outside{error_internal, std::string(outside_workspace)};
  EXPECT_EQ(acp_write_text_file(ws(), "rel.txt", "x").error(), outside);
  EXPECT_EQ(acp_write_text_file(ws(), (dir / "outside/new.txt").string(), "x").error(), outside);
  EXPECT_EQ(acp_write_text_file(ws(), (dir / "ws/../outside/new.txt").string(), "x").error(), outside);
  // A folder link that leads out is seen by the check.
  std::filesystem::create_directory_symlink(dir / "outside", dir / "ws/out");
  EXPECT_EQ(acp_write_text_file(ws(), (dir / "ws/out/new.txt").string(), "x").error(), outside);
  // A file link inside the workspace is not followed either.
  std::filesystem::create_symlink(dir / "outside/secret.txt", dir / "ws/secret-link");
  EXPECT_EQ(acp_write_text_file(ws(), (dir / "ws/secret-link").string(), "x").error(), outside);
  EXPECT_EQ(testing::read_file(dir / "outside/secret.txt"), "secret");
  EXPECT_FALSE(std::filesystem::exists(dir / "outside/new.txt"));
  EXPECT_TRUE(acp_write_target(ws(), (dir / "ws/a/b/c.txt").string()));
}

}  // namespace
}  // namespace pellakin::acp
