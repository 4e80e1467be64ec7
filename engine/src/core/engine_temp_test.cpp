#include "engine/src/core/engine_temp.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/testing/temp_dir.hpp"

namespace pellakin::core {
namespace {

using pellakin::testing::TempDir;

// A start empties what an earlier engine left, and the engine's own folders are made there,
// closed to others, and gone with their holder; a data folder gone leaves the run-private /tmp.
TEST(EngineTemp, AStartEmptiesTheFolderAndEachFolderMadeThereIsPrivateAndRemoved) {
  TempDir data;
  data.write("tmp/pk-credential-old/config", "[credential]\n\thelper = !planted\n");
  prepare_engine_temp(data.path());
  const auto folder = data.path() / "tmp";
  EXPECT_EQ(engine_temp_folder(), folder);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  std::filesystem::path made;
  {
    EngineTempFolder own("pk-test-");
    ASSERT_TRUE(own);
    made = own.path();
    EXPECT_EQ(made.parent_path(), folder);
    EXPECT_TRUE(made.filename().string().starts_with("pk-test-")) << made;
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::filesystem::create_directories(made / "objects");
  }
  EXPECT_FALSE(std::filesystem::exists(made));

  std::filesystem::remove_all(folder);
  EXPECT_EQ(engine_temp_folder(), "/tmp");
}

}  // namespace
}  // namespace pellakin::core
