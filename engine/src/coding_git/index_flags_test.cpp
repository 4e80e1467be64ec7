#include "engine/src/coding_git/index_flags.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/git_repo.hpp"

namespace pellakin::coding_git {
namespace {

namespace ifs = std::filesystem;
using testing::git;
using testing::put_file;

// From git's own listing of an index holding every kind of entry, only the plain entries of
// changed files are put again: never a flagged one (the user's assume-unchanged or skip-worktree),
// an intent-to-add one (it would become a staged empty file), a conflict's stages or a gitlink.
// The listing's entries alone are git's own shorter listing (what finds the nested checkouts).
TEST(IndexFlags, OnlyPlainEntriesOfChangedFilesAreRechecked) {
  testing::TempDir t;
  const ifs::path repo = t.path() / "repo", sub = t.path() / "sub";
  for (const auto& r : {repo, sub}) {
    git(t.path(), {"init", "-q", "-b", "main", r.string()});
    git(r, {"config", "user.name", "U"});
    git(r, {"config", "user.email", "u@example.com"});
  }
  put_file(sub / "s", "s\n");
  git(sub, {"add", "s"});
  git(sub, {"commit", "-qm", "s"});
  for (const char* f : {"plain", "kept", "valid", "skipped", "both"}) put_file(repo / f, std::string(f) + "\n");
  git(repo, {"add", "."});
  git(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.string(), "gitlink"});
  git(repo, {"commit", "-qm", "one"});
  git(repo, {"checkout", "-qb", "side"});
  put_file(repo / "both", "side\n");
  git(repo, {"commit", "-qam", "side"});
  git(repo, {"checkout", "-q", "main"});
  put_file(repo / "both", "main\n");
  git(repo, {"commit", "-qam", "main"});
  git(repo, {"merge", "-q", "side"}, false);
  git(repo, {"update-index", "--assume-unchanged", "valid"});
  git(repo, {"update-index", "--skip-worktree", "skipped"});
  put_file(repo / "new", "new\n");
  git(repo, {"add", "-N", "new"});

  const std::string listing = git(repo, {"ls-files", "-s", "-z", "--debug"});
  ASSERT_NE(listing.find(" 2\tboth"), std::string::npos) << "no conflict in the index";
  const std::string plain = git(repo, {"ls-files", "-s", "-z", ".gitmodules", "plain"});
  const std::string info = recheck_info(listing, [](const std::string& path, std::string_view) { return path != "kept"; });
  EXPECT_EQ(info, plain);
  EXPECT_EQ(recheck_info(listing, [](const std::string&, std::string_view) { return false; }), "");
  // The same listing read back as git lists the entries alone, gitlink and conflict included.
  EXPECT_EQ(plain_index_listing(listing), git(repo, {"ls-files", "-s", "-z"}));
}

}  // namespace
}  // namespace pellakin::coding_git
