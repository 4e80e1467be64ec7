#include "engine/src/export/archive_inspection.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "engine/src/db/migrations.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/testing/db_fixture.hpp"
#include "engine/testing/tar_gate.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::xfer {
namespace {

using pellakin::testing::run_tar_or_fail;
namespace stdfs = std::filesystem;

struct InspectFixture {
  pellakin::testing::TestEngine engine;
  pellakin::testing::TempDir src;

  // A data folder holding a database at `version` with the statements run on it.
  stdfs::path folder(const std::string& name, int version, const std::string& sql = {}) {
    const auto dir = src / name;
    stdfs::create_directories(dir);
    pellakin::testing::write_fixture(dir / "pellakin.sqlite3", version, sql);
    return dir;
  }
  std::string pack(const std::string& name, const std::vector<std::string>& tar_args) {
    const auto archive = src / (name + ".tgz");
    std::vector<std::string> all = {"-czf", archive.string()};
    all.insert(all.end(), tar_args.begin(), tar_args.end());
    run_tar_or_fail(all);
    return archive.string();
  }
  Result<std::string> inspect(const std::string& path) {
    Json args = Json::object();
    args["path"] = path;
    return engine.call("inspect_archive", json::write(args));
  }
  bool no_temporary_folder() const {
    for (const auto& e : stdfs::directory_iterator(engine.core()->data_dir)) {
      if (e.path().filename().string().starts_with("inspect-tmp-")) return false;
    }
    return true;
  }
};

std::string inspect_error(const Result<std::string>& r) { return r ? "<ok> " + *r : r.error(); }

TEST(InspectArchive, TheSummarysBytes) {
  ArchiveSummary s{1, 2, 3, 4, {"a\"b"}, {}, 5, 6, 7, 8, CodingSummary{9, 10, 11, 12}};
  EXPECT_EQ(archive_summary_json(s),
            R"({"bytes":1,"files":2,"schemaVersion":3,"agents":4,"fullAccessAgents":["a\"b"],)"
            R"("customProviderCommands":[],"mcpServers":5,"routines":6,"workflows":7,"webhooks":8,"codingAgents":9,)"
            R"("codingScripts":10,"setupScripts":11,"terminalAgents":12})");
}

TEST(InspectArchive, SummarisesAnOlderArchiveFromItsUpgradedCopy) {
  InspectFixture f;
  rt::register_secrets(std::string("s3cr3t-provider-value"));
  const std::string agent = "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, "
                            "access, coding_json) VALUES ";
  const auto dir = f.folder(
      "old", 40,
      agent + "('a1', 'Zed', 'claude', '/w', 1, 'idle', 1, 'full', '{\"enabled\":true,\"scripts\":[{\"id\":\"s1\","
              "\"name\":\"t\",\"command\":\"make\"},{\"id\":\"s2\",\"name\":\"u\",\"command\":\"make u\"}],"
              "\"setupScript\":\"npm ci\",\"terminal\":true}'), "
              "('a2', 'Amy', 'claude', '/w', 1, 'idle', 2, 'full', 'not json'), "
              "('a3', 'Bob', 'claude', '/w', 0, 'idle', 3, 'edit', '{}');"
              "INSERT INTO custom_providers (id, label, kind, command, created_at) VALUES "
              "('p1', 'Local', 'cli', 'run --token s3cr3t-provider-value', 1), ('p2', 'Http', 'endpoint', NULL, 1);"
              "INSERT INTO mcp_servers (id, name, kind, command, created_at) VALUES ('m1', 'fs', 'stdio', 'npx', 1);");
  stdfs::create_directories(dir / "skills" / "s");
  f.src.write("old/skills/s/SKILL.md", "skill");
  // `tar -C folder .` names every member with a leading "./": found on the second extraction.
  const auto archive = f.pack("old", {"-C", dir.string(), "."});
  auto reply = f.inspect(archive);
  ASSERT_TRUE(reply) << reply.error();
  const auto summary = json::parse(*reply).value();
  std::vector<std::string> keys;
  for (const auto& [k, v] : summary.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "files", "schemaVersion", "agents", "fullAccessAgents",
                                            "customProviderCommands", "mcpServers", "routines", "workflows",
                                            "webhooks", "codingAgents", "codingScripts", "setupScripts",
                                            "terminalAgents"}));
  EXPECT_EQ(summary["bytes"], static_cast<int64_t>(stdfs::file_size(archive)));
  EXPECT_EQ(summary["files"], 2);  // the database and the skill; folders do not count
  EXPECT_EQ(summary["schemaVersion"], 40);
  EXPECT_EQ(summary["agents"], 3);
  EXPECT_EQ(json::write(summary["fullAccessAgents"]), R"(["Amy","Zed"])");
  ASSERT_EQ(summary["customProviderCommands"].size(), 1u);
  const std::string command = summary["customProviderCommands"][0];
  EXPECT_TRUE(command.starts_with("Local: run --token ")) << command;
  EXPECT_EQ(command.find("s3cr3t"), std::string::npos) << command;
  EXPECT_EQ(summary["mcpServers"], 1);
  EXPECT_EQ(summary["routines"], 0);
  // Amy's settings do not parse: the defaults, so she counts nowhere.
  EXPECT_EQ(summary["codingAgents"], 1);
  EXPECT_EQ(summary["codingScripts"], 2);
  EXPECT_EQ(summary["setupScripts"], 1);
  EXPECT_EQ(summary["terminalAgents"], 1);
  EXPECT_TRUE(f.no_temporary_folder());
  // The archive's own database was left as it was.
  EXPECT_EQ(pellakin::testing::scalar_at(dir / "pellakin.sqlite3", "PRAGMA user_version"), "40");
}

TEST(InspectArchive, RefusesWhatIsNotASafeExportAndLeavesNoFolder) {
  InspectFixture f;
  const int next = pellakin::db::SCHEMA_VERSION + 1;
  const auto good = f.folder("good", 51);
  const auto newer = f.folder("newer", 51, "PRAGMA user_version = " + std::to_string(next));
  const auto trigger =
      f.folder("trigger", 51, "CREATE TRIGGER t AFTER INSERT ON settings BEGIN DELETE FROM agents; END");
  const auto unsafe = f.folder("unsafe", 51,
                               "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) "
                               "VALUES ('../x', 'A', 'claude', '/w', 0, 'idle', 1)");
  const auto empty = f.folder("empty", 0);
  f.src.write("good/notes.txt", "n");
  stdfs::create_directories(good / "attachments");
  stdfs::create_symlink("/etc/hostname", good / "attachments" / "link");
  struct Case {
    std::string archive, expected;
  };
  const Case cases[] = {
      {f.pack("newer", {"-C", newer.string(), "pellakin.sqlite3"}), "Archive is from a newer version"},
      {f.pack("trigger", {"-C", trigger.string(), "pellakin.sqlite3"}),
       "Archive contains database objects Pellakin never creates"},
      {f.pack("unsafe", {"-C", unsafe.string(), "pellakin.sqlite3"}), "Archive contains an unsafe value"},
      {f.pack("empty", {"-C", empty.string(), "pellakin.sqlite3"}), "Archive is not a Pellakin export"},
      {f.pack("link", {"-C", good.string(), "pellakin.sqlite3", "attachments"}),
       "Archive contains a link or special file"},
      {f.pack("stranger", {"-C", good.string(), "notes.txt"}), "Archive is not a Pellakin export"},
      {"relative.tgz", "Path must be absolute"},
      {(f.src / "missing.tgz").string(), "Archive not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inspect_error(f.inspect(c.archive)), c.expected) << c.archive;
    EXPECT_TRUE(f.no_temporary_folder()) << c.archive;
  }
  auto plain = f.inspect(f.pack("plain", {"-C", good.string(), "pellakin.sqlite3"}));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(json::parse(*plain).value()["schemaVersion"], 51);
  EXPECT_TRUE(f.no_temporary_folder());
}

}  // namespace
}  // namespace pellakin::xfer
