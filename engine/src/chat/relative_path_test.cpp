#include "engine/src/chat/relative_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/temp_dir.hpp"

namespace pellakin::chat {
namespace {

// The error text of a result, empty when it succeeded.
template <class R>
std::string error_of(const R& r) {
  return r ? std::string() : r.error();
}

TEST(RelativePath, OnlyPlainPathsThatStayInsideTheRootPass) {
  testing::TempDir dir;
  auto root = dir / "root";
  std::filesystem::create_directories(root / "src");
  std::filesystem::create_directory_symlink(dir.path(), root / "out");
  for (std::string_view ok : {"src/a.txt", "new/deeper/file", "src/./b", "src//c/"})
    EXPECT_TRUE(check_relative_path(root.string(), ok)) << ok;
  using namespace std::string_view_literals;
  for (std::string_view bad : {""sv, "/etc/passwd"sv, "./a"sv, "src/../../x"sv, ".."sv, "out/escape.txt"sv, "a\0b"sv})
    EXPECT_EQ(error_of(check_relative_path(root.string(), bad)), "path must be relative and stay inside the workspace")
        << bad;
  EXPECT_FALSE(error_of(check_relative_path((dir / "missing").string(), "a")).empty());
}

}  // namespace
}  // namespace pellakin::chat
