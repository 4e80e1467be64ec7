// The time functions as the test tool prints them, in a child process with its own TZ.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/time/store/time_db.hpp"

namespace pellakin::desktop::time {
namespace {

struct ToolAnswer {
  int code = -1;
  std::string out;
  std::string err;
};

ToolAnswer run_timetool(const std::vector<std::string>& args, const std::string& tz = "UTC") {
  const char* dir = std::getenv("CORVESSA_TEST_BIN_DIR");
  process::Command cmd(std::string(dir ? dir : "desktop") + "/cv-timetool");
  cmd.args(args).env("TZ", tz).std_in(process::Stdio::null);
  auto ran = process::run(cmd, {.timeout = std::chrono::seconds(30)});
  EXPECT_TRUE(ran) << (ran ? "" : ran.error());
  if (!ran) return {};
  return {ran->status.code, ran->out, ran->err};
}

TEST(TimeTool, LocalDaysInTheSystemZone) {
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"day-start", "20240309"}, "1709974800000\n"},
      {{"day-start", "20240310"}, "1710057600000\n"},
      {{"day-start", "20241102"}, "1730534400000\n"},
      {{"day-start", "20241103"}, "1730624400000\n"},
      {{"local-day", "1710057599999"}, "20240309\n"},
      {{"local-day", "1710057600000"}, "20240310\n"},
      {{"day-start", "20240101", "--fixed", "120"}, "1704074400000\n"},
      {{"day-start", "20240101", "--zone", "Asia/Kathmandu"}, "1704060900000\n"},
      {{"add-days", "20240229", "1"}, "20240301\n"},
  };
  for (const auto& c : cases) {
    auto answer = run_timetool(c.args, "America/New_York");
    EXPECT_EQ(answer.code, 0) << c.args[0] << " " << c.args[1] << ": " << answer.err;
    EXPECT_EQ(answer.out, c.out) << c.args[0] << " " << c.args[1];
  }
  auto unknown = run_timetool({"day-start", "20240101", "--zone", "Nowhere/Atlantis"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "unknown zone\n");
}

TEST(TimeTool, ConnectionsRulesKeysAndRemotes) {
  pellakin::testing::TempDir dir;
  const auto file = dir / "time.db";
  auto missing = run_timetool({"open", "--mode", "query", file.string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "SQLite: unable to open database file: " + file.string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(file));
  auto created = run_timetool({"open", "--mode", "writer", file.string()});
  EXPECT_EQ(created.out, "wal\n") << created.err;

  {
    auto writer = open_time_db(file, TimeDbMode::writer);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->db.exec(
        "CREATE TABLE meta (key TEXT PRIMARY KEY, value);"
        "CREATE TABLE project (id INTEGER PRIMARY KEY, key TEXT, name TEXT, merged_into INTEGER);"
        "CREATE TABLE project_alias (value TEXT, project_id INTEGER, kind TEXT, retired_ms INTEGER);"
        "INSERT INTO project VALUES (1, 'github:acme/a', 'A', NULL), (2, 'github:acme/b', 'B', NULL);"
        "INSERT INTO project_alias VALUES ('~/Code', 1, 'path', NULL), ('~/Code/app', 2, 'path', NULL);"
        "INSERT INTO meta VALUES ('user_rules', '{\"sites\": {\"instagram.com\": \"work\"}}');"));
  }
  const std::string db = file.string();
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"open", "--mode", "query", db}, "wal\n"},
      {{"classify", "--bundle", "com.apple.Safari", "--host", "instagram.com", "--path", "/reels"}, "entertainment\n"},
      {{"classify", "--bundle", "com.apple.Safari", "--host", "instagram.com", "--path", "/reels", "--db", db}, "work\n"},
      {{"classify", "--bundle", "com.acme.Chat", "--category", "public.app-category.social-networking"},
       "communication\n"},
      {{"project-key", "/Users/ann/Code/app/src", "--home", "/Users/ann", "--db", db}, "github:acme/b\n"},
      {{"project-key", "/Users/ann/Codebase", "--home", "/Users/ann", "--db", db}, "pseudo:ai-chat\n"},
      {{"parse-remote", "git@github.com:Acme/Widgets.git"}, "github Acme Widgets\n"},
      {{"parse-remote", "dokku@host:shop"}, "dokku shop\n"},
      {{"parse-remote", "dokku@host:tmp-x"}, "none\n"},
  };
  for (const auto& c : cases) {
    auto answer = run_timetool(c.args);
    EXPECT_EQ(answer.code, 0) << c.args[0] << ": " << answer.err;
    EXPECT_EQ(answer.out, c.out) << c.args[0] << " " << c.args[1];
  }
}

}  // namespace
}  // namespace pellakin::desktop::time
