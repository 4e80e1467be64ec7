#include "engine/src/startup/staged_import.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.hpp"

namespace pellakin::startup {
namespace {

namespace stdfs = std::filesystem;
using State = StagedImportOutcome::State;

struct StagedImport : ::testing::Test {
  testing::TempDir dir;
  stdfs::path staging() const { return dir / "import-staging"; }
  void stage(const Journal& j) { dir.write("import-staging/.swap.json", xfer::write_journal(j)); }
  std::string read(const std::string& name) const { return testing::read_file(dir / name); }
};

TEST_F(StagedImport, NothingStagedDoesNothing) {
  dir.write("pellakin.sqlite3", "live");
  EXPECT_EQ(finish_staged_import(dir.path()).state, State::nothing);
  EXPECT_EQ(read("pellakin.sqlite3"), "live");
}

TEST_F(StagedImport, SwapsTheStagedSetInAndKeepsTheReplacedOne) {
  dir.write("pellakin.sqlite3", "old db");
  dir.write("pellakin.sqlite3-wal", "old wal");
  dir.write("skills/s/SKILL.md", "old skill");
  dir.write("attachments/a.png", "old attachment");
  stage({1700000000123, {"pellakin.sqlite3", "attachments"}});
  dir.write("import-staging/pellakin.sqlite3", "new db");
  dir.write("import-staging/attachments/b.png", "new attachment");

  EXPECT_EQ(finish_staged_import(dir.path()).state, State::finished);
  EXPECT_EQ(read("pellakin.sqlite3"), "new db");
  EXPECT_FALSE(stdfs::exists(dir / "pellakin.sqlite3-wal"));
  EXPECT_EQ(read("attachments/b.png"), "new attachment");
  // The import carried no skills, so the engine starts without them.
  EXPECT_FALSE(stdfs::exists(dir / "skills"));
  EXPECT_FALSE(stdfs::exists(staging()));
  auto aside = dir / "pre-import-1700000000123";
  EXPECT_EQ(testing::read_file(aside / "pellakin.sqlite3"), "old db");
  EXPECT_EQ(testing::read_file(aside / "pellakin.sqlite3-wal"), "old wal");
  EXPECT_EQ(testing::read_file(aside / "skills/s/SKILL.md"), "old skill");
  EXPECT_EQ(testing::read_file(aside / "attachments/a.png"), "old attachment");
}

TEST_F(StagedImport, ResumesAnInterruptedSwapAndNeverReplacesAnEarlierCopy) {
  // An earlier start moved the live skills aside and put the staged ones in place, then stopped;
  // the live database it had moved aside is already in the pre-import folder.
  stage({42, {"pellakin.sqlite3", "skills"}});
  dir.write("import-staging/pellakin.sqlite3", "new db");
  dir.write("skills/imported.md", "imported skill");
  dir.write("pre-import-42/skills/old.md", "old skill");
  dir.write("pre-import-42/pellakin.sqlite3", "precious old db");
  dir.write("pellakin.sqlite3", "empty db made in between");

  EXPECT_EQ(finish_staged_import(dir.path()).state, State::finished);
  EXPECT_EQ(read("skills/imported.md"), "imported skill");
  EXPECT_EQ(read("pellakin.sqlite3"), "new db");
  EXPECT_EQ(read("pre-import-42/pellakin.sqlite3"), "precious old db");
  EXPECT_EQ(read("pre-import-42/pellakin.sqlite3.1"), "empty db made in between");
  EXPECT_EQ(read("pre-import-42/skills/old.md"), "old skill");
}

TEST_F(StagedImport, AStagingFolderWithoutJournalIsRemoved) {
  dir.write("import-staging/pellakin.sqlite3", "half staged");
  dir.write("pellakin.sqlite3", "live");
  EXPECT_EQ(finish_staged_import(dir.path()).state, State::nothing);
  EXPECT_FALSE(stdfs::exists(staging()));
  EXPECT_EQ(read("pellakin.sqlite3"), "live");
}

TEST_F(StagedImport, AnUnreadableOrBrokenJournalKeepsTheStagingAndTheLiveData) {
  dir.write("pellakin.sqlite3", "live");
  dir.write("import-staging/pellakin.sqlite3", "new db");
  stdfs::create_directory(staging() / ".swap.json");  // cannot be read as a file
  auto unreadable = finish_staged_import(dir.path());
  EXPECT_EQ(unreadable.state, State::failed_whole);
  EXPECT_EQ(unreadable.error, "Is a directory");
  EXPECT_TRUE(stdfs::exists(staging() / "pellakin.sqlite3"));

  stdfs::remove(staging() / ".swap.json");
  dir.write("import-staging/.swap.json", "{not json");
  auto broken = finish_staged_import(dir.path());
  EXPECT_EQ(broken.state, State::failed_whole);
  EXPECT_FALSE(broken.error.empty());
  EXPECT_TRUE(stdfs::exists(staging() / "pellakin.sqlite3"));
  EXPECT_EQ(read("pellakin.sqlite3"), "live");
}

TEST_F(StagedImport, AFailureAfterPartOfTheSwapIsReportedAsMixed) {
  // A data folder whose path is so long that the database's name inside the pre-import folder
  // exceeds the system's path limit, while every other step still fits: the skills are swapped
  // in, then moving the database aside fails.
  stdfs::path data = dir.path();
  std::size_t want = 4060;
  while (data.string().size() < want) {
    std::size_t room = want - data.string().size() - 1;
    data /= std::string(std::min<std::size_t>(room < 1 ? 1 : room, 200), 'd');
  }
  ASSERT_EQ(data.string().size(), want);
  stdfs::create_directories(data / "import-staging" / "skills");
  stdfs::create_directories(data / "skills");
  auto put = [](const stdfs::path& p, const char* text) { std::ofstream(p) << text; };
  put(data / "pellakin.sqlite3", "old db");
  put(data / "import-staging" / "pellakin.sqlite3", "new db");
  put(data / "import-staging" / ".swap.json", xfer::write_journal({1700000000123, {"pellakin.sqlite3", "skills"}}).c_str());

  auto r = finish_staged_import(data);
  EXPECT_EQ(r.state, State::failed_mixed);
  EXPECT_EQ(r.error, "File name too long");
  EXPECT_TRUE(stdfs::exists(data / "import-staging" / ".swap.json"));
  EXPECT_FALSE(stdfs::exists(data / "import-staging" / "skills"));

  // Moved somewhere shorter, the next start finishes the swap.
  auto moved = dir / "short";
  stdfs::rename(data, moved);
  EXPECT_EQ(finish_staged_import(moved).state, State::finished);
  EXPECT_EQ(testing::read_file(moved / "pellakin.sqlite3"), "new db");
  EXPECT_TRUE(stdfs::is_directory(moved / "skills"));
  EXPECT_TRUE(stdfs::is_directory(moved / "pre-import-1700000000123" / "skills"));
  EXPECT_EQ(testing::read_file(moved / "pre-import-1700000000123" / "pellakin.sqlite3"), "old db");
}

}  // namespace
}  // namespace pellakin::startup
