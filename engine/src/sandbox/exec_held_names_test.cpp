// The first process binds a socket by its exact address only where no walk from the folder found
// can land it on a held name: one of the same last name below, or any inside a held folder there
// that the host made or put back (no read-only mount covers it).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testing/temp_dir.hpp"
#include "engine/src/sandbox/exec/held_names.hpp"

namespace pellakin::sandbox_exec {
namespace {

TEST(HeldNamesBelow, ASocketsPlaceBelowAFolderMayBeHeldByItsLastNameOrAHeldFolder) {
  pellakin::testing::TempDir top;
  const std::filesystem::path f = top.path();
  std::filesystem::create_directories(f / "made/inner");
  std::filesystem::create_directories(f / "git");
  HeldNames names;
  names.mark((f / "git/config").string(), true);
  names.mark((f / "gone").string(), true);  // removed by the user's tools: nothing can be made there
  EXPECT_TRUE(names.holds_named_below(f.string(), "config"));
  EXPECT_FALSE(names.holds_named_below(f.string(), "dev.sock"));
  names.mark((f / "made").string(), true);
  names.mark((f / "made/inner").string(), false);
  EXPECT_TRUE(names.holds_named_below(f.string(), "dev.sock"));
  EXPECT_FALSE(names.holds_named_below((f / "git").string(), "dev.sock"));
  EXPECT_FALSE(names.holds_named_below((f / "made/inner").string(), "dev.sock"));
}

}  // namespace
}  // namespace pellakin::sandbox_exec
