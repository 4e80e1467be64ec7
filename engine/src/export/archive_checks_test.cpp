#include "engine/src/export/archive_checks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/src/db/migrations.hpp"
#include "engine/testing/db_fixture.hpp"
#include "engine/src/db/open.hpp"
#include "engine/testing/tar_gate.hpp"

namespace pellakin::xfer {
namespace {

using pellakin::testing::run_tar_or_fail;

std::string err(const Status& s) { return s ? "<ok>" : s.error(); }
template <class T>
std::string err(const Result<T>& r) {
  return r ? "<ok>" : r.error();
}

TEST(ArchivePath, TrimsAndWantsAnAbsolutePath) {
  EXPECT_EQ(check_archive_path(" \u3000/tmp/a.tgz\n").value(), "/tmp/a.tgz");
  EXPECT_EQ(err(check_archive_path("  ")), "Path is required");
  EXPECT_EQ(err(check_archive_path("a.tgz")), "Path must be absolute");
  EXPECT_EQ(err(check_archive_path("~/a.tgz")), "Path must be absolute");
}

TEST(TarListing, ChecksNamesTypesAndSizes) {
  const std::string dir = "drwxr-xr-x user/group 0 2024-01-01 12:00 ";
  const std::string file = "-rw-r--r-- user/group 12 2024-01-01 12:00 ";
  struct Case {
    std::string plain, long_listing, expected;
  };
  const Case cases[] = {
      {"pellakin.sqlite3\n./skills/a/SKILL.md\nattachments/\n",
       file + "pellakin.sqlite3\n" + file + "./skills/a/SKILL.md\n" + dir + "attachments/\n", "<ok>"},
      {"./\n", dir + "./\n", "<ok>"},
      {"./\n", "lrwxrwxrwx user/group 0 2024-01-01 12:00 ./ -> x\n", "Archive contains a link or special file"},
      {"pellakin.sqlite3/x\n", file + "x\n", "Archive is not a Pellakin export"},
      {"notes.txt\n", file + "notes.txt\n", "Archive is not a Pellakin export"},
      {"skills/../../x\n", file + "x\n", "Archive contains an unsafe path"},
      {"/etc/passwd\n", file + "x\n", "Archive contains an unsafe path"},
      {"~root/x\n", file + "x\n", "Archive contains an unsafe path"},
      {"skills\\x\n", file + "x\n", "Archive contains an unsafe path"},
      {"skills/l\n", "lrwxrwxrwx user/group 0 2024-01-01 12:00 skills/l -> /etc\n",
       "Archive contains a link or special file"},
      {"skills/h\n", "hrw-r--r-- user/group 0 2024-01-01 12:00 skills/h link to skills/a\n",
       "Archive contains a link or special file"},
      {"", "", "Archive is not a Pellakin export"},
      {"skills/a\nskills/b\n", file + "skills/a\n", "Archive could not be read"},
      // The other listing layout: mode, links, owner, group, size.
      {"skills/a\n", "-rw-r--r--  1 user group 12 Jan  1 12:00 skills/a\n", "<ok>"},
      {"skills/a\n", "-rw-r--r-- user/group +12 2024-01-01 skills/a\n", "<ok>"},
      {"skills/a\n", "-rw-r--r-- user/group -12 2024-01-01 skills/a\n", "Archive could not be read"},
      {"skills/a\n", "-rw-r--r-- user/group + 2024-01-01 skills/a\n", "Archive could not be read"},
      {"skills/a\n", "-rw-r--r--\n", "Archive could not be read"},
      {"skills/a\n", "-rw-r--r-- user/group 99999999999999999999 x\n", "Archive could not be read"},
      {"skills/a\r\n", "-rw-r--r-- user/group 2147483648 x\r\n", "<ok>"},
      {"skills/a\nskills/b\n",
       "-rw-r--r-- user/group 2147483648 x\n-rw-r--r-- user/group 1 x\n", "Archive is too large"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(check_tar_listing(c.plain, c.long_listing)), c.expected) << c.plain;
}

TEST(TarListing, CountsEntriesUpToTheLimit) {
  std::string plain, long_listing;
  for (std::size_t i = 0; i < kArchiveEntryLimit; ++i) {
    plain += "skills/f\n";
    long_listing += "-rw-r--r-- u/g 0 d skills/f\n";
  }
  EXPECT_EQ(err(check_tar_listing(plain, long_listing)), "<ok>");
  plain += "skills/f\n";
  long_listing += "-rw-r--r-- u/g 0 d skills/f\n";
  EXPECT_EQ(err(check_tar_listing(plain, long_listing)), "Archive is too large");
}

TEST(ListArchiveEntries, ListsRealArchivesAndRefusesWhatIsNotOne) {
  testing::TempDir dir;
  dir.write("src/pellakin.sqlite3", "db");
  dir.write("src/skills/s/SKILL.md", "skill");
  auto archive = dir / "a.tgz";
  run_tar_or_fail({"-czf", archive.string(), "-C", (dir / "src").string(), "pellakin.sqlite3", "skills"});
  auto listing = list_archive_entries("  " + archive.string() + " ");
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->path, archive.string());
  EXPECT_EQ(listing->listing, "pellakin.sqlite3\nskills/\nskills/s/\nskills/s/SKILL.md\n");
  struct stat st;
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(listing->size, static_cast<uint64_t>(st.st_size));

  EXPECT_EQ(err(list_archive_entries(dir.path().string())), "Archive not found");
  EXPECT_EQ(err(list_archive_entries((dir / "missing.tgz").string())), "Archive not found");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(err(list_archive_entries((dir / "fifo").string())), "Archive not found");
  dir.write("plain.txt", "not an archive");
  EXPECT_EQ(err(list_archive_entries((dir / "plain.txt").string())), "Archive could not be read");
}

TEST(ListArchiveEntries, TheImportListsItsOwnCopy) {
  testing::TempDir dir;
  dir.write("src/pellakin.sqlite3", "db");
  auto archive = dir / "a.tgz";
  run_tar_or_fail({"-czf", archive.string(), "-C", (dir / "src").string(), "pellakin.sqlite3"});
  auto copy = dir / "copy.tgz";
  auto listing = copy_and_list_archive(archive.string(), copy, kTarListSeconds);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->path, archive.string());
  EXPECT_EQ(testing::read_file(copy), testing::read_file(archive));
  struct stat st;
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The copy is new: an existing file of that name is never written over.
  EXPECT_FALSE(copy_and_list_archive(archive.string(), copy, kTarListSeconds));
}

TEST(RunTar, ReportsWhatWentWrong) {
  process::Command hang("sleep");
  hang.arg("30");
  EXPECT_EQ(err(run_tar(std::move(hang), std::chrono::seconds(1))), "Archive could not be read");
  process::Command missing("/nonexistent/tar");
  EXPECT_EQ(err(run_tar(std::move(missing), kTarListSeconds)).rfind("tar failed: ", 0), 0u);
  process::Command failing("false");
  EXPECT_EQ(err(run_tar(std::move(failing), kTarListSeconds)), "Archive could not be read");
  process::Command big("head");
  big.arg("-c").arg(std::to_string(kTarOutputLimit + 1)).arg("/dev/zero");
  EXPECT_EQ(err(run_tar(std::move(big), kTarListSeconds)), "Archive is too large");
  EXPECT_EQ(tar_limit_for(0), std::chrono::seconds(60));
  EXPECT_EQ(tar_limit_for(kArchiveByteLimit), std::chrono::seconds(60 + 256));
}

TEST(WalkFolderTree, AcceptsOnlyFoldersAndFiles) {
  testing::TempDir dir;
  dir.write("t/skills/a", "12345");
  dir.write("t/attachments/b", "67");
  uint64_t total = 0;
  EXPECT_EQ(err(walk_folder_tree(dir / "t", total)), "<ok>");
  EXPECT_EQ(total, 7u);
  std::filesystem::create_symlink("/etc", dir / "t/skills/link");
  total = 0;
  EXPECT_EQ(err(walk_folder_tree(dir / "t", total)), "Archive contains a link or special file");
}

TEST(ArchivedDatabase, VersionCodeObjectsAndValues) {
  testing::TempDir dir;
  pellakin::testing::write_fixture(dir / "v0", 0);
  pellakin::testing::write_fixture(dir / "v51", 51);
  // Each case works on a copy of the current schema.
  auto make = [&](const std::string& name, const std::string& sql) {
    auto path = dir / name;
    std::filesystem::copy_file(dir / "v51", path);
    auto db = sqlite::Database::open(path);
    EXPECT_TRUE(db && db->exec(sql)) << sql;
    return path;
  };
  EXPECT_EQ(err(archive_db_version(dir / "v0")), "Archive is not a Pellakin export");
  EXPECT_EQ(err(archive_db_version(dir / "v51")), "<ok>");
  const std::string newer = "PRAGMA user_version = " + std::to_string(pellakin::db::SCHEMA_VERSION + 1);
  EXPECT_EQ(err(archive_db_version(make("newer", newer))), "Archive is from a newer version");
  EXPECT_EQ(err(archive_db_version(dir.write("junk", "not a database"))), "Archive is not a Pellakin export");
  EXPECT_EQ(err(archive_db_version(dir / "absent")), "Archive is not a Pellakin export");
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));

  EXPECT_EQ(err(count_db_code_objects(dir / "v51")), "<ok>");
  const char* code[] = {"CREATE VIEW v AS SELECT 1",
                        "CREATE TRIGGER t AFTER INSERT ON settings BEGIN DELETE FROM agents; END",
                        "CREATE VIRTUAL TABLE f USING fts5(x)", "CREATE virtual TABLE r USING rtree(id, a, b)"};
  int n = 0;
  for (const char* sql : code) {
    EXPECT_EQ(err(count_db_code_objects(make("code" + std::to_string(n++), sql))),
              "Archive contains database objects Pellakin never creates")
        << sql;
  }

  const std::string agent = "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) ";
  struct Case {
    std::string sql, expected;
  };
  const Case cases[] = {
      {agent + "VALUES ('ok-1', 'a', 'claude', '/w', 0, 'idle', 1)", "<ok>"},
      {agent + "VALUES ('a..b', 'a', 'claude', '/w', 0, 'idle', 1)", "Archive contains an unsafe value"},
      {agent + "VALUES ('', 'a', 'claude', '/w', 0, 'idle', 1)", "Archive contains an unsafe value"},
      {agent + "VALUES ('a/b', 'a', 'claude', '/w', 0, 'idle', 1)", "Archive contains an unsafe value"},
      {agent + "VALUES (char(97, 9), 'a', 'claude', '/w', 0, 'idle', 1)", "Archive contains an unsafe value"},
      {agent + "VALUES (X'61', 'a', 'claude', '/w', 0, 'idle', 1)", "Archive is not a Pellakin export"},
      {"INSERT INTO mcp_servers (id, name, kind, url, created_at) VALUES ('s', 's', 'http', 'http://h/' || char(10), 1)",
       "Archive contains an unsafe value"},
      {"INSERT INTO mcp_servers (id, name, kind, headers_json, created_at) VALUES "
       "('s', 's', 'http', '{\"X\":\"a' || char(13) || 'b\"}', 1)",
       "Archive contains an unsafe value"},
      {"INSERT INTO mcp_servers (id, name, kind, headers_json, created_at) VALUES ('s', 's', 'http', '[\"x\"]', 1)",
       "Archive contains an unsafe value"},
      {"INSERT INTO mcp_servers (id, name, kind, headers_json, created_at) VALUES ('s', 's', 'http', '{\"X\":1}', 1)",
       "Archive contains an unsafe value"},
      {"INSERT INTO custom_providers (id, label, kind, base_url, created_at) VALUES "
       "('p', 'p', 'endpoint', 'http://h' || char(127), 1)",
       "Archive contains an unsafe value"},
  };
  n = 0;
  for (const auto& c : cases) {
    auto path = make("values" + std::to_string(n++), c.sql);
    auto db = sqlite::Database::open(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(err(check_archive_values(*db)), c.expected) << c.sql;
  }
}

}  // namespace
}  // namespace pellakin::xfer
