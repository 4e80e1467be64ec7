#include "engine/src/export/export_archive.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>

#include <nlohmann/json.hpp>

#include "engine/src/db/migrations.hpp"
#include "engine/testing/db_fixture.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/testing/test_engine.hpp"
#include "engine/src/export/archive_checks.hpp"
#include "engine/testing/tar_gate.hpp"

namespace pellakin::xfer {
namespace {

using pellakin::testing::scalar_at;
using pellakin::testing::list_archive;
using pellakin::testing::run_tar_or_fail;

// Through the command table, as a caller reaches it.
dispatch::CommandReply export_data(pellakin::testing::TestEngine& engine, const std::string& args) {
  return engine.call("export_data", args);
}

// Entry order follows the file system's listing order, so compare sorted.
std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::vector<std::string> leftovers(const std::filesystem::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name.find(prefix) != std::string::npos) out.push_back(name);
  }
  return out;
}

TEST(ExportData, WritesACredentialFreeArchiveOfTheDatabaseSkillsAndAttachments) {
  pellakin::testing::TestEngine engine;
  engine.exec(
      "INSERT INTO settings (key, value) VALUES ('automationToken', 'tok'), ('automationFeedToken', 'feed');"
      "INSERT INTO webhooks (name, target_kind, target_id, route_token, secret, created_at)"
      " VALUES ('w', 'agent', 'a', 'route', 'whsec_1', 1);");
  const auto& data = engine.dir();
  data.write("skills/s/SKILL.md", "skill");
  data.write("attachments/a/1-x.txt", "x");
  ASSERT_EQ(::link((data / "attachments/a/1-x.txt").c_str(), (data / "attachments/a/2-y.txt").c_str()), 0);
  std::filesystem::create_symlink("/etc/hostname", data / "attachments/a/link");
  data.write("browser-profiles/p/Cookies", "session cookie");
  data.write("trace.log", "{}\n");
  testing::TempDir out;

  auto reply = export_data(engine, R"({"path":"  )" + (out / "backup.tgz").string() + R"(\n"})");
  ASSERT_TRUE(reply) << reply.error();
  const auto archive = out / "backup.tgz";
  struct stat st;
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*reply, R"({"path":")" + archive.string() + R"(","bytes":)" + std::to_string(st.st_size) +
                        R"(,"files":4,"excluded":["run","cache","logs","trace.log","keychain","workspaces",)"
                        R"("worktrees","browser-profiles","credentials in MCP and provider settings","paired devices"]})");
  EXPECT_EQ(sorted_lines(list_archive(archive)),
            "attachments/\nattachments/a/\nattachments/a/1-x.txt\nattachments/a/2-y.txt\npellakin.sqlite3\n"
            "skills/\nskills/s/\nskills/s/SKILL.md\n");
  // The import's own listing accepts it: the two names of one file went in as two files.
  EXPECT_TRUE(list_archive_entries(archive.string()));
  EXPECT_TRUE(leftovers(data.path(), "export-tmp-").empty());

  testing::TempDir unpacked;
  run_tar_or_fail({"-xzf", archive.string(), "-C", unpacked.path().string()});
  const auto db = unpacked / "pellakin.sqlite3";
  EXPECT_EQ(scalar_at(db, "PRAGMA user_version"), std::to_string(pellakin::db::SCHEMA_VERSION));
  EXPECT_EQ(scalar_at(db, "SELECT count(*) FROM settings WHERE key LIKE 'automation%Token'"), "0");
  EXPECT_EQ(scalar_at(db, "SELECT count(*) FROM webhooks WHERE secret IS NULL AND route_token != 'route'"), "1");
  EXPECT_EQ(testing::read_file(unpacked / "attachments/a/2-y.txt"), "x");
  // The live data is untouched.
  EXPECT_EQ(engine.setting("automationToken"), "tok");
  EXPECT_EQ(testing::read_file(data / "attachments/a/2-y.txt"), "x");
}

TEST(ExportData, AnEmptyDataFolderGivesTheDatabaseAlone) {
  pellakin::testing::TestEngine engine;
  testing::TempDir out;
  auto reply = export_data(engine, R"({"path":")" + (out / "a.tgz").string() + R"("})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_NE(reply->find(R"("files":1,)"), std::string::npos) << *reply;
  EXPECT_EQ(list_archive(out / "a.tgz"), "pellakin.sqlite3\n");
}

// A large database takes long to copy: other calls, reads and writes, are answered meanwhile, and
// the archive holds the database as it was when the copy began.
TEST(ExportData, CallsAreAnsweredWhileTheDatabaseIsCopied) {
  pellakin::testing::TestEngine engine;
  engine.exec("INSERT INTO settings (key, value) VALUES ('before', '1')");
  // Stops the copy once it reads its snapshot, on whichever read connection it takes, and makes
  // the calls there.
  struct Hold {
    pellakin::testing::TestEngine* engine;
    std::atomic<bool> reached{false};
    std::optional<dispatch::CommandReply> settings, write;
    std::deque<std::pair<Hold*, sqlite3*>> connections;
  } hold{&engine};
  engine.core()->readers.on_open = [&](sqlite::Database& db) {
    auto& here = hold.connections.emplace_back(&hold, db.raw());
    sqlite3_progress_handler(db.raw(), 1, [](void* arg) {
      auto [h, conn] = *static_cast<std::pair<Hold*, sqlite3*>*>(arg);
      // Inside the copy's own transaction, past its first statements (which read the schema alone).
      bool copying = !sqlite3_get_autocommit(conn) && sqlite3_txn_state(conn, "main") == SQLITE_TXN_READ;
      if (!copying || h->reached.exchange(true)) return 0;
      std::async(std::launch::async, [h] {
        h->settings = h->engine->call("get_settings");
        h->write = h->engine->call("set_settings", R"({"browser":"none"})");
      }).get();
      return 0;
    }, &here);
  };
  testing::TempDir out;
  auto reply = export_data(engine, R"({"path":")" + (out / "a.tgz").string() + R"("})");
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_TRUE(hold.settings && hold.write) << "the copy held the calls out";
  EXPECT_TRUE(*hold.settings) << hold.settings->error();
  EXPECT_TRUE(*hold.write) << hold.write->error();
  EXPECT_EQ(engine.setting("browser"), "none");

  testing::TempDir unpacked;
  run_tar_or_fail({"-xzf", (out / "a.tgz").string(), "-C", unpacked.path().string()});
  const auto db = unpacked / "pellakin.sqlite3";
  EXPECT_EQ(scalar_at(db, "SELECT count(*) FROM settings WHERE key = 'before'"), "1");
  EXPECT_EQ(scalar_at(db, "SELECT count(*) FROM settings WHERE key = 'browser' AND value = 'none'"), "0");
}

TEST(ExportData, RefusalsAndAFailedArchiveLeaveNothingBehind) {
  pellakin::testing::TestEngine engine;
  testing::TempDir out;
  struct Case {
    std::string args, expected;
  };
  const Case cases[] = {
      {R"({})", "invalid args `path` for command `export_data`: command export_data missing required key path"},
      {R"({"path":" "})", "Path is required"},
      {R"({"path":"backup.tgz"})", "Path must be absolute"},
      {R"({"path":")" + (out / "missing/backup.tgz").string() + R"("})", "The folder for that path does not exist"},
      {R"({"path":"/"})", "The folder for that path does not exist"},
  };
  for (const auto& c : cases) {
    auto reply = export_data(engine, c.args);
    ASSERT_FALSE(reply) << c.args;
    EXPECT_EQ(reply.error(), c.expected);
  }

  const auto target = out.write("backup.tgz", "an older archive");
  pellakin::testing::TarGate::get().fail_next(true);
  auto reply = export_data(engine, R"({"path":")" + target.string() + R"("})");
  pellakin::testing::TarGate::get().fail_next(false);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Could not write the archive");
  EXPECT_EQ(testing::read_file(target), "an older archive");
  EXPECT_EQ(leftovers(out.path(), ".partial-"), std::vector<std::string>{});
  EXPECT_EQ(leftovers(engine.dir().path(), "export-tmp-"), std::vector<std::string>{});
}

}  // namespace
}  // namespace pellakin::xfer
