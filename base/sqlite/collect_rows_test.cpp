#include "base/sqlite/collect_rows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sqlite/row_values.hpp"

namespace pellakin::sqlite {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

class CollectRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open_memory();
    ASSERT_TRUE(opened) << opened.error().message;
    db = std::move(*opened);
    ASSERT_TRUE(db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, note);"
                        "INSERT INTO t VALUES (3, 'three'), (1, 'one'), (2, 22);"));
  }
  Statement query(std::string_view sql) {
    auto st = db.query(sql);
    EXPECT_TRUE(st) << st.error().message;
    return std::move(*st);
  }
  Database db;
};

TEST_F(CollectRowsTest, ReadsEveryRowInOrderByAPlainOrAFailingReader) {
  auto st = query("SELECT id, note FROM t WHERE id != 2 ORDER BY id");
  auto plain = collect_rows(st, [](const Statement& row) { return std::pair(row.int64(0), row.text(1)); });
  ASSERT_TRUE(plain);
  EXPECT_THAT(*plain, ElementsAre(Pair(1, "one"), Pair(3, "three")));

  auto none = query("SELECT note FROM t WHERE id > 9");
  auto empty = collect_rows(none, [](const Statement& row) { return row::text(row, 0); });
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(CollectRowsTest, AFailedReadOrStepFailsTheWholeList) {
  // The second row's note is an integer: the strict reader's error is the list's.
  auto st = query("SELECT note FROM t ORDER BY id");
  auto strict = collect_rows(st, [](const Statement& row) { return row::text(row, 0); });
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, "Invalid column type Integer at index: 0, name: note");

  auto cut = query("SELECT CASE WHEN id = 3 THEN json('{') ELSE id END FROM t ORDER BY id");
  auto stepped = collect_rows(cut, [](const Statement& row) { return row.int64(0); });
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error().message, "malformed JSON");
}

}  // namespace
}  // namespace pellakin::sqlite
