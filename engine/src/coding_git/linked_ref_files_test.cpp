#include "engine/src/coding_git/linked_ref_files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/temp_dir.hpp"
#include "engine/src/coding_git/replace_refs.hpp"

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

// A HEAD link git takes as a branch's name stays; one git reads through is made a plain file: a
// copy of a plain file inside a root, else HEAD as the turn began, else told.
TEST(SettleLinkedHead, ALinkGitReadsThroughIsMadePlainAndOneNamingABranchStays) {
  const std::string id = "0123456789012345678901234567890123456789";
  struct Case {
    std::string name;
    std::string target;  // "OUT": a file outside the roots, "ABS": the file in the root by its whole path
    std::string at_start;
    std::string head;  // HEAD's text after, empty where it stays a link
    std::string said;  // the sentence's end, empty for none
  };
  const Case cases[] = {
      {"a branch's name", "refs/heads/main", "", "", ""},
      {"through refs to the root", "refs/../../side", "", "ref: refs/heads/side\n", ": made a plain file again."},
      {"by its whole path", "ABS", "", "ref: refs/heads/side\n", ": made a plain file again."},
      {"outside the roots", "OUT", "ref: refs/heads/main", "ref: refs/heads/main\n",
       ": set back to refs/heads/main as the turn began."},
      {"longer than a HEAD", "refs/../../big", "ref: refs/heads/main", "ref: refs/heads/main\n",
       ": set back to refs/heads/main as the turn began."},
      {"no HEAD git reads", "refs/../../junk", "ref: refs/heads/main", "ref: refs/heads/main\n",
       ": set back to refs/heads/main as the turn began."},
      {"outside, detached", "OUT", id, id + "\n", ": set back to 012345678901 as the turn began."},
      {"outside, nothing known", "OUT", "link", "",
       ", which could not be made a plain file again: remove the link and write \"ref: refs/heads/<your branch>\" into a "
       "new HEAD yourself."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root, outside;
    const sfs::path git_dir = root.path() / ".git";
    sfs::create_directories(git_dir / "refs/heads");
    std::ofstream(root.path() / "side") << "ref: refs/heads/side\n";
    std::ofstream(root.path() / "big") << std::string(5000, 'x');
    std::ofstream(root.path() / "junk") << "not a head\n";
    std::ofstream(outside.path() / "head") << id << "\n";
    std::string target = c.target;
    if (target == "OUT") target = (outside.path() / "head").string();
    if (target == "ABS") target = (root.path() / "side").string();
    sfs::create_symlink(target, git_dir / "HEAD");
    EXPECT_EQ(head_link_read_through(git_dir.string()).has_value(), !c.said.empty());
    const auto said = settle_linked_head(git_dir.string(), {root.path().string()}, c.at_start);
    if (c.said.empty()) {
      EXPECT_FALSE(said);
    } else {
      ASSERT_TRUE(said);
      EXPECT_EQ(*said, "This run made git's HEAD a link to " + target + c.said);
    }
    EXPECT_EQ(sfs::is_symlink(git_dir / "HEAD"), c.head.empty());
    if (!c.head.empty()) {
      EXPECT_EQ(read_text(git_dir / "HEAD"), c.head);
    }
    EXPECT_EQ(read_text(outside.path() / "head"), id + "\n");
  }
}

// HEAD as the turn begins is kept as git reads it, so that the value it is set back to is the
// user's: a link naming a branch (core.preferSymlinkRefs) as that branch.
TEST(SettleLinkedHead, HeadAtStartIsKeptAsGitReadsIt) {
  struct Case {
    std::string name;
    std::string link;  // HEAD as a link to it, else a plain file holding `text`
    std::string text;
    std::string kept;
  };
  const Case cases[] = {
      {"a plain file", "", "ref: refs/heads/main\n", "ref: refs/heads/main"},
      {"a link naming a branch", "refs/heads/main", "", "ref: refs/heads/main"},
      {"a link git reads through", "../side", "", "link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const sfs::path git_dir = root.path() / ".git";
    sfs::create_directories(git_dir / "refs/replace");
    if (c.link.empty()) std::ofstream(git_dir / "HEAD") << c.text;
    else sfs::create_symlink(c.link, git_dir / "HEAD");
    auto read = rt::block_on(replacements_at_start(root.path().string(), {}, git_dir.string()));
    ASSERT_TRUE(read);
    EXPECT_EQ(head_at_start(*read), c.kept);
  }
}

}  // namespace
}  // namespace pellakin::coding_git
