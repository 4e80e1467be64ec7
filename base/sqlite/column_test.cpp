#include "base/sqlite/column.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pellakin::sqlite {
namespace {

using ::testing::ElementsAre;

class QueryColumnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open_memory();
    ASSERT_TRUE(opened) << opened.error().message;
    db = std::move(*opened);
    ASSERT_TRUE(db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, owner TEXT, note TEXT);"
                        "INSERT INTO t VALUES (3, 'a', 'three'), (1, 'a', NULL), (2, 'b', 'two'), (5, 'a', 'five');"));
  }
  Database db;
};

TEST_F(QueryColumnTest, CollectsTheFirstColumnInRowOrderWithBoundArguments) {
  auto ids = query_column<int64_t>(db, "SELECT id, note FROM t WHERE owner = ?1 ORDER BY id DESC", "a");
  ASSERT_TRUE(ids) << ids.error().message;
  EXPECT_THAT(*ids, ElementsAre(5, 3, 1));

  auto notes = query_column<std::optional<std::string>>(db, "SELECT note FROM t WHERE owner = ?1 ORDER BY id", "a");
  ASSERT_TRUE(notes);
  EXPECT_THAT(*notes, ElementsAre(std::nullopt, "three", "five"));

  auto none = query_column<std::string>(db, "SELECT note FROM t WHERE owner = ?1", "nobody");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(QueryColumnTest, AnErrorInAnyRowFailsTheWholeRead) {
  auto bad_sql = query_column<int64_t>(db, "SELECT nope FROM t");
  ASSERT_FALSE(bad_sql);
  EXPECT_EQ(bad_sql.error().message, "no such column: nope");

  // The first rows read fine; the third fails at its step, and the rows before it are not given.
  auto cut = query_column<std::string>(db, "SELECT CASE WHEN id = 3 THEN json('{') ELSE id END FROM t ORDER BY id");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "malformed JSON");
}

}  // namespace
}  // namespace pellakin::sqlite
