#include "engine/src/coding_git/linked_ref_files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/temp_dir.hpp"

namespace pellakin::coding_git {
namespace {

namespace sfs = std::filesystem;
using testing::TempDir;

std::string read_text(const sfs::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Where the link leads decides whether its file is copied in: only a plain file inside a root,
// reached through no link, and never in a root that holds the home.
TEST(SettleLinkedPackedRefs, CopiesOnlyAPlainFileInsideARootThatHoldsNoHome) {
  struct Case {
    const char* name;
    const char* target;  // relative to the git folder, or "OUT" for a file outside the roots
    bool root_is_home;
    bool copied;
  };
  const Case cases[] = {
      {"in the root", "../side", false, true},
      {"outside the roots", "OUT", false, false},
      {"through a link inside", "../via/side", false, false},
      {"a folder", "../dir", false, false},
      {"missing", "../none", false, false},
      {"in a root holding the home", "../side", true, false},
  };
  const std::string refs = "0123456789012345678901234567890123456789 refs/heads/kept\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root, outside;
    const sfs::path git_dir = root.path() / ".git";
    sfs::create_directories(git_dir);
    sfs::create_directories(root.path() / "dir");
    std::ofstream(root.path() / "side") << refs;
    std::ofstream(outside.path() / "side") << refs;
    sfs::create_directory_symlink(outside.path(), root.path() / "via");
    const std::string target = std::string(c.target) == "OUT" ? (outside.path() / "side").string() : c.target;
    sfs::create_symlink(target, git_dir / "packed-refs");
    const char* was = ::getenv("HOME");
    const std::string home_before = was ? was : "";
    ::setenv("HOME", c.root_is_home ? root.path().c_str() : outside.path().c_str(), 1);
    const auto said = settle_linked_packed_refs(git_dir.string(), {root.path().string()});
    ::setenv("HOME", home_before.c_str(), 1);
    ASSERT_TRUE(said);
    EXPECT_FALSE(sfs::is_symlink(git_dir / "packed-refs"));
    if (c.copied) {
      EXPECT_EQ(read_text(git_dir / "packed-refs"), refs);
      EXPECT_EQ(*said, "This run made git's packed-refs a link to ../side: made a plain file again.");
    } else {
      EXPECT_FALSE(sfs::exists(git_dir / "packed-refs"));
      EXPECT_EQ(*said, "This run made git's packed-refs a link to " + target + ": taken out.");
    }
    EXPECT_EQ(read_text(outside.path() / "side"), refs);
    EXPECT_EQ(std::distance(sfs::directory_iterator(git_dir), sfs::directory_iterator()), c.copied ? 1 : 0)
        << "a copy was left beside it";
  }
  TempDir plain;
  std::ofstream(plain.path() / "packed-refs") << refs;
  EXPECT_FALSE(settle_linked_packed_refs(plain.path().string(), {plain.path().string()}));
  EXPECT_EQ(read_text(plain.path() / "packed-refs"), refs);
}

}  // namespace
}  // namespace pellakin::coding_git
