#include "engine/src/coding_git/run_written_packs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/git_repo.hpp"

namespace pellakin::coding_git {
namespace {

namespace pfs = std::filesystem;
using testing::git;
using testing::put_file;

std::vector<std::string> pack_names(const pfs::path& packs) {
  std::vector<std::string> out;
  for (const auto& e : pfs::directory_iterator(packs)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A repository in `t` of one commit of a Makefile.
pfs::path made_repo(const testing::TempDir& t) {
  const pfs::path repo = t.path() / "repo";
  git(t.path(), {"init", "-q", "-b", "main", repo.string()});
  put_file(repo / "Makefile", "all:\n\ttrue\n");
  git(repo, {"add", "Makefile"});
  git(repo, {"-c", "user.name=U", "-c", "user.email=u@example.com", "commit", "-qm", "one"});
  return repo;
}

// A pack the turn wrote that git would read as it reads its own (a repack's) stays; one whose
// index names an object by another id than its content's is taken out with its files, said in one
// line; so is an index of packs that git's check refuses. One written before the turn stays.
TEST(RunWrittenPacks, OnlyAPackWhoseIndexNamesOtherObjectsIsTakenOut) {
  testing::TempDir t;
  const pfs::path repo = made_repo(t);
  const int64_t since = static_cast<int64_t>(std::time(nullptr)) - 60;
  const pfs::path packs = repo / ".git/objects/pack";
  git(repo, {"repack", "-adq"});
  const auto repacked = pack_names(packs);
  ASSERT_EQ(repacked.size(), 2u);
  EXPECT_TRUE(rt::block_on(take_out_mismatched_packs(repo.string(), {}, packs.string(), since)).empty());
  EXPECT_EQ(pack_names(packs), repacked);

  // The same pack under a second name, one object id of its index changed.
  const std::string stem = repacked[0].substr(0, repacked[0].size() - 4);
  pfs::copy_file(packs / (stem + ".pack"), packs / "pack-0000000000000000000000000000000000000000.pack");
  std::string index = testing::read_file(packs / (stem + ".idx"));
  index[8 + 256 * 4 + 19] ^= 1;
  std::ofstream(packs / "pack-0000000000000000000000000000000000000000.idx", std::ios::binary) << index;
  auto lines = rt::block_on(take_out_mismatched_packs(repo.string(), {}, packs.string(), since));
  ASSERT_GE(lines.size(), 1u);
  EXPECT_NE(lines[0].find("pack-0000000000000000000000000000000000000000"), std::string::npos) << lines[0];
  EXPECT_EQ(pack_names(packs), repacked);
  EXPECT_EQ(git(repo, {"cat-file", "-p", "HEAD:Makefile"}), "all:\n\ttrue\n");

  // An index of packs git itself wrote stays; one changed after is taken out.
  git(repo, {"multi-pack-index", "write"});
  EXPECT_TRUE(rt::block_on(take_out_mismatched_packs(repo.string(), {}, packs.string(), since)).empty());
  std::string midx = testing::read_file(packs / "multi-pack-index");
  midx[midx.size() - 1] ^= 1;
  std::ofstream(packs / "multi-pack-index", std::ios::binary | std::ios::trunc) << midx;
  lines = rt::block_on(take_out_mismatched_packs(repo.string(), {}, packs.string(), since));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("index of the repository's packs"), std::string::npos) << lines[0];
  EXPECT_EQ(pack_names(packs), repacked);

  // Written before the turn: not the turn's to take out.
  pfs::copy_file(packs / (stem + ".pack"), packs / "pack-1111111111111111111111111111111111111111.pack");
  std::ofstream(packs / "pack-1111111111111111111111111111111111111111.idx", std::ios::binary) << index;
  const int64_t later = static_cast<int64_t>(std::time(nullptr)) + 60;
  EXPECT_TRUE(rt::block_on(take_out_mismatched_packs(repo.string(), {}, packs.string(), later)).empty());
  EXPECT_TRUE(pfs::exists(packs / "pack-1111111111111111111111111111111111111111.idx"));
}

// A reverse index or bitmap the turn wrote, even git's own beside its own pack, is taken out
// unsaid and the pack stays; one written before the turn stays.
TEST(RunWrittenPacks, AReverseIndexOrBitmapTheTurnWroteIsTakenOut) {
  testing::TempDir t;
  const pfs::path repo = made_repo(t);
  const pfs::path packs = repo / ".git/objects/pack";
  git(repo, {"-c", "pack.writeReverseIndex=true", "repack", "-adbq"});
  const auto repacked = pack_names(packs);
  ASSERT_EQ(repacked.size(), 4u);
  const int64_t later = static_cast<int64_t>(std::time(nullptr)) + 60;
  EXPECT_TRUE(rt::block_on(take_out_mismatched_packs(repo.string(), {}, packs.string(), later)).empty());
  EXPECT_EQ(pack_names(packs), repacked);
  const int64_t since = static_cast<int64_t>(std::time(nullptr)) - 60;
  EXPECT_TRUE(rt::block_on(take_out_mismatched_packs(repo.string(), {}, packs.string(), since)).empty());
  const auto kept = pack_names(packs);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_TRUE(kept[0].ends_with(".idx") && kept[1].ends_with(".pack")) << kept[0] << " " << kept[1];
  EXPECT_EQ(git(repo, {"cat-file", "-p", "HEAD:Makefile"}), "all:\n\ttrue\n");
}

}  // namespace
}  // namespace pellakin::coding_git
