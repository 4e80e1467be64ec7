#include "desktop/src/time/store/time_db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/testing/temp_dir.hpp"

namespace pellakin::desktop::time {
namespace {

class TimeDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_time_db(file, TimeDbMode::writer);
    ASSERT_TRUE(opened) << opened.error().display();
    writer = std::move(*opened);
    ASSERT_TRUE(writer.db.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value);"
                               "INSERT INTO meta VALUES ('rules', '{}'), ('nothing', NULL), ('five', 5);"));
  }
  TimeDb reader(TimeDbMode mode = TimeDbMode::query) {
    auto opened = open_time_db(file, mode);
    EXPECT_TRUE(opened) << opened.error().display();
    return opened ? std::move(*opened) : TimeDb{};
  }

  pellakin::testing::TempDir dir;
  std::filesystem::path file = dir / "time.db";
  TimeDb writer;
};

TEST(TimeDbOpen, OnlyTheWriterCreatesAMissingFile) {
  pellakin::testing::TempDir dir;
  for (auto mode : {TimeDbMode::query, TimeDbMode::read_only}) {
    auto missing = dir / "absent" / "time.db";
    auto opened = open_time_db(missing, mode);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), "SQLite: unable to open database file: " + missing.string());
    EXPECT_FALSE(std::filesystem::exists(missing));
    auto beside = dir / "time.db";
    EXPECT_FALSE(open_time_db(beside, mode));
    EXPECT_FALSE(std::filesystem::exists(beside));
  }
  auto created = open_time_db(dir / "time.db", TimeDbMode::writer);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(*journal_mode(*created), "wal");
  EXPECT_TRUE(std::filesystem::exists(dir / "time.db"));
}

TEST(TimeDbOpen, APathWithANulByteOpensNothing) {
  pellakin::testing::TempDir dir;
  auto opened = open_time_db(std::filesystem::path(std::string((dir / "time").string() + '\0' + ".db")),
                             TimeDbMode::writer);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, TimeStoreError::Kind::sqlite);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(TimeDbTest, AQueryConnectionReadsButNeverWrites) {
  TimeDb query = reader();
  auto insert = query.db.exec("INSERT INTO meta VALUES ('x', 'y')");
  ASSERT_FALSE(insert);
  EXPECT_EQ(TimeStoreError::from_sqlite(insert.error()).display(), "SQLite: attempt to write a readonly database");
  // WAL lets it read the committed rows while the writer holds a write transaction.
  ASSERT_TRUE(writer.db.exec("BEGIN IMMEDIATE; INSERT INTO meta VALUES ('pending', 'p');"));
  EXPECT_EQ(*meta_value(query, "rules"), std::optional<std::string>("{}"));
  EXPECT_EQ(*meta_value(query, "pending"), std::nullopt);
  ASSERT_TRUE(writer.db.exec("COMMIT"));
  EXPECT_EQ(*meta_value(query, "pending"), std::optional<std::string>("p"));
}

TEST_F(TimeDbTest, DoubleQuotedNamesAreNeverTextLiterals) {
  for (auto mode : {TimeDbMode::query, TimeDbMode::read_only}) {
    TimeDb db = reader(mode);
    auto st = db.db.prepare("SELECT \"nosuchcol\" FROM meta");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "no such column: nosuchcol");
  }
  EXPECT_FALSE(writer.db.exec("CREATE TABLE t (a TEXT DEFAULT \"nosuch\", CHECK (a != \"b\"))"));
}

TEST_F(TimeDbTest, MetaValuesReadOnlyText) {
  TimeDb db = reader();
  EXPECT_EQ(*meta_value(db, "rules"), std::optional<std::string>("{}"));
  EXPECT_EQ(*meta_value(db, "absent"), std::nullopt);
  EXPECT_EQ(*meta_value(db, "nothing"), std::nullopt);
  auto five = meta_value(db, "five");
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().kind, TimeStoreError::Kind::sqlite);
  EXPECT_EQ(five.error().display(), "SQLite: Invalid column type Integer at index: 0, name: value");
  // The connection stays usable after the error.
  EXPECT_EQ(*meta_value(db, "rules"), std::optional<std::string>("{}"));
}

TEST_F(TimeDbTest, AgentUsageTableIsFalseOnlyWhenAbsent) {
  TimeDb db = reader();
  auto before = has_agent_usage_table(db);
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before);
  ASSERT_TRUE(writer.db.exec("CREATE TABLE agent_usage (file_id INTEGER)"));
  auto after = has_agent_usage_table(db);
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after);

  // A file that is no database is an error, not "no usage data".
  pellakin::testing::TempDir other;
  auto junk = other.write("time.db", std::string(4096, 'x'));
  auto broken = open_time_db(junk, TimeDbMode::query);
  if (broken) {
    auto answer = has_agent_usage_table(*broken);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().display(), "SQLite: file is not a database");
  } else {
    EXPECT_EQ(broken.error().display(), "SQLite: file is not a database");
  }
}

TEST_F(TimeDbTest, TheSeventeenthStatementEvictsTheLeastRecentlyUsed) {
  TimeDb db = reader();
  auto runs = [&](const std::string& sql) {
    auto st = db.db.cached(sql);
    EXPECT_TRUE(st) << sql;
    if (!st) return -1;
    EXPECT_TRUE((*st)->run());
    return sqlite3_stmt_status((*st)->raw(), SQLITE_STMTSTATUS_RUN, 0);
  };
  auto sql = [](int i) { return "SELECT value FROM meta WHERE key = 'k" + std::to_string(i) + "'"; };
  for (int i = 0; i < 16; ++i) EXPECT_EQ(runs(sql(i)), 1);
  EXPECT_EQ(runs(sql(0)), 2);   // k0 is now the most recent, k1 the least
  EXPECT_EQ(runs(sql(16)), 1);  // evicts k1
  EXPECT_EQ(db.db.cached_statement_count(), 16u);
  EXPECT_EQ(runs(sql(0)), 3);
  EXPECT_EQ(runs(sql(2)), 2);
  EXPECT_EQ(runs(sql(1)), 1);  // prepared anew
}

TEST(TimeStoreErrorText, EachKindHasItsDisplay) {
  EXPECT_EQ(TimeStoreError::message("at most 31 days").display(), "at most 31 days");
  EXPECT_EQ(TimeStoreError::io("No such file or directory").display(), "io: No such file or directory");
  EXPECT_EQ(TimeStoreError::writer_disabled("writer closed").display(), "writer disabled: writer closed");
  EXPECT_EQ(TimeStoreError::from_sqlite({SQLITE_BUSY, "database is locked"}).display(), "SQLite: database is locked");
  EXPECT_EQ(std::string(TimeStoreError::message("from must be on or before to")), "from must be on or before to");
}

}  // namespace
}  // namespace pellakin::desktop::time
