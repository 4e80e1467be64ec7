#include "desktop/src/tracker/damaged_time_db.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"

namespace pellakin::desktop::tracker {
namespace {

using pellakin::testing::names_in;

// Each damaged file keeps its own log under every name it is given, the older ones included.
TEST(DamagedTimeDb, TheLogGoesWithItsFileUnderEveryName) {
  pellakin::testing::TempDir dir;
  const auto db = dir / "time.db";
  // A log whose file the user removed goes up the numbers alone, and takes no one's place.
  dir.write("time.db.bad-wal", "log 0");
  for (const std::string n : {"1", "2", "3"}) {
    dir.write("time.db", "db " + n);
    if (n != "2") dir.write("time.db-wal", "log " + n);
    dir.write("time.db-shm", "index " + n);
    auto aside = move_damaged_time_db(db);
    ASSERT_TRUE(aside) << aside.error();
    EXPECT_EQ(*aside, dir / "time.db.bad");
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"time.1.db.bad", "time.2.db.bad", "time.2.db.bad-wal",
                                                             "time.3.db.bad-wal", "time.db.bad", "time.db.bad-wal"}));
  EXPECT_EQ(pellakin::testing::read_file(dir / "time.3.db.bad-wal"), "log 0");
  EXPECT_EQ(pellakin::testing::read_file(dir / "time.db.bad"), "db 3");
  EXPECT_EQ(pellakin::testing::read_file(dir / "time.db.bad-wal"), "log 3");
  EXPECT_EQ(pellakin::testing::read_file(dir / "time.1.db.bad"), "db 2");
  EXPECT_EQ(pellakin::testing::read_file(dir / "time.2.db.bad"), "db 1");
  EXPECT_EQ(pellakin::testing::read_file(dir / "time.2.db.bad-wal"), "log 1");
}

// A log that cannot follow its file (here its name aside would be too long) is never dropped:
// the file and its log stay as they were, and the move is refused.
TEST(DamagedTimeDb, ALogThatCannotFollowKeepsBothWhereTheyWere) {
  pellakin::testing::TempDir dir;
  const std::string stem(246, 't');  // "<stem>.db.bad" fits a name, "<stem>.db.bad-wal" does not
  const auto db = dir / (stem + ".db");
  dir.write(stem + ".db", "damaged");
  dir.write(stem + ".db-wal", "its log");
  auto aside = move_damaged_time_db(db);
  ASSERT_FALSE(aside);
  EXPECT_NE(aside.error().find(stem + ".db-wal could not follow it"), std::string::npos) << aside.error();
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{stem + ".db", stem + ".db-wal"}));
  EXPECT_EQ(pellakin::testing::read_file(db), "damaged");
  EXPECT_EQ(pellakin::testing::read_file(dir / (stem + ".db-wal")), "its log");
}

}  // namespace
}  // namespace pellakin::desktop::tracker
