#include "engine/src/chat/storage_overview.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

#include "base/json/json.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::chat {
namespace {

using pellakin::testing::TestEngine;
namespace stdfs = std::filesystem;

struct StorageFixture {
  TestEngine engine{"data"};
  stdfs::path data = engine.core()->data_dir;
  void file(const stdfs::path& path, std::size_t bytes) {
    stdfs::create_directories(path.parent_path());
    engine.dir().write(stdfs::relative(path, engine.dir().path()).string(), std::string(bytes, 'x'));
  }
  void agent(const std::string& id, const std::string& workspace, int64_t created) {
    engine.exec_args("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) "
                     "VALUES (?1, ?1, 'claude', ?2, 0, 'idle', ?3)",
                     id, workspace, created);
  }
  Json call(const std::string& name, const std::string& args = "{}") {
    auto reply = engine.call(name, args);
    if (!reply) throw std::runtime_error(reply.error());
    return json::parse(*reply).value();
  }
};

TEST(StorageOverview, KindsAgentsSharedWorkspacesAndChats) {
  StorageFixture f;
  const auto ws = f.engine.dir() / "ws";
  f.file(ws / "a.txt", 100);
  f.file(ws / "sub" / "b.txt", 50);
  stdfs::create_symlink("/usr", ws / "link");  // never followed
  f.agent("one", ws.string(), 1);
  f.agent("two", (ws / "sub" / "..").string(), 2);  // the same folder by another name
  f.agent("home", std::getenv("HOME"), 3);
  f.file(f.data / "attachments" / "one" / "1-a.png", 7);
  f.file(f.data / "browser-profiles" / "p" / "Cookies", 11);
  f.file(f.data / "logs" / "x.log", 13);
  f.file(f.data / "trace.log", 17);
  f.file(f.data / "cache" / "c", 19);
  f.file(f.data / "downloads" / "d", 23);
  f.engine.exec("INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at) VALUES "
                "(5, 'one', 'Visible', 'user', 1, 1)");
  f.engine.exec("INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at, hidden) VALUES "
                "(6, 'one', 'Hidden', 'user', 1, 1, 1)");
  f.engine.exec("INSERT INTO messages (agent_id, role, content, created_at, thread_id) VALUES "
                "('one', 'user', 'héllo', 1, NULL), ('one', 'user', 'abc', 1, 5), ('one', 'user', 'a', 1, 5), "
                "('one', 'user', 'hidden text that is long', 1, 6), ('two', 'user', 'abcdef', 1, NULL)");

  auto s = f.call("storage_overview");
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"total", "freeDisk", "measuredAt", "truncated", "byType", "agents",
                                            "largestChats"}));
  const Json& by = s["byType"];
  EXPECT_EQ(by["workspaces"], 150);  // once, though two agents use it
  EXPECT_EQ(by["attachments"], 7);
  EXPECT_EQ(by["browserProfiles"], 11);
  EXPECT_EQ(by["logs"], 13 + 17);
  EXPECT_EQ(by["caches"], 19);
  EXPECT_EQ(by["downloads"], 23);
  const int64_t db_bytes = static_cast<int64_t>(stdfs::file_size(f.data / "pellakin.sqlite3"));
  EXPECT_GE(by["chatHistory"].get<int64_t>(), db_bytes);
  int64_t sum = 0;
  for (const auto& [k, v] : by.items()) sum += v.get<int64_t>();
  EXPECT_EQ(s["total"], sum);
  EXPECT_TRUE(s["freeDisk"].is_number_integer());
  EXPECT_TRUE(s["truncated"].get<bool>());  // the home-folder workspace was skipped
  ASSERT_EQ(s["agents"].size(), 3u);
  EXPECT_EQ(json::write(s["agents"][0]),
            R"({"agentId":"one","name":"one","workspaceBytes":150,"attachmentBytes":7,"messages":4})");
  EXPECT_EQ(s["agents"][1]["workspaceBytes"], 150);
  EXPECT_EQ(s["agents"][2]["workspaceBytes"], 0);
  const Json& chats = s["largestChats"];
  ASSERT_EQ(chats.size(), 3u);  // the hidden thread is left out
  // Equal sizes by agent id; text length in bytes.
  EXPECT_EQ(json::write(chats[0]),
            R"({"agentId":"one","agentName":"one","threadId":null,"title":null,"messages":1,"bytes":6})");
  EXPECT_EQ(json::write(chats[1]),
            R"({"agentId":"two","agentName":"two","threadId":null,"title":null,"messages":1,"bytes":6})");
  EXPECT_EQ(chats[2]["title"], "Visible");
  EXPECT_EQ(chats[2]["bytes"], 4);
}

TEST(StorageOverview, ASpentBudgetCutsTheFolderBeingWalkedAndThoseAfter) {
  testing::TempDir dir;
  for (int i = 0; i < 5; ++i) dir.write("big/f" + std::to_string(i), "12345");
  dir.write("later/g", "1");
  dir.write("file", "123");
  uint64_t budget = 3;
  EXPECT_EQ(dir_size(dir / "big", budget), 15u);
  EXPECT_EQ(budget, 0u);
  EXPECT_EQ(dir_size(dir / "later", budget), 0u);
  EXPECT_EQ(dir_size(dir / "file", budget), 3u);  // single files in full
  EXPECT_EQ(dir_size(dir / "missing", budget), 0u);
}

TEST(StorageCleanup, EachKindRemovesItsFolderAndCountsWhatWent) {
  StorageFixture f;
  f.file(f.data / "cache" / "x" / "c", 19);
  f.file(f.data / "logs" / "x.log", 13);
  f.file(f.data / "trace.log", 17);
  f.file(f.data / "trace.log.2", 5);
  EXPECT_EQ(json::write(f.call("storage_cleanup", R"({"kind":"caches"})")), R"({"kind":"caches","freedBytes":19})");
  EXPECT_FALSE(stdfs::exists(f.data / "cache"));
  EXPECT_EQ(json::write(f.call("storage_cleanup", R"({"kind":"logs"})")), R"({"kind":"logs","freedBytes":30})");
  EXPECT_FALSE(stdfs::exists(f.data / "logs"));
  EXPECT_FALSE(stdfs::exists(f.data / "trace.log"));
  EXPECT_FALSE(stdfs::exists(f.data / "trace.log.2"));
  EXPECT_EQ(json::write(f.call("storage_cleanup", R"({"kind":"downloads"})")),
            R"({"kind":"downloads","freedBytes":0})");
  EXPECT_FALSE(stdfs::exists(f.data / "downloads"));
  // A link to a folder is not the folder: nothing behind it goes.
  f.file(f.engine.dir() / "elsewhere" / "keep", 4);
  stdfs::create_directory_symlink(f.engine.dir() / "elsewhere", f.data / "downloads");
  EXPECT_EQ(f.call("storage_cleanup", R"({"kind":"downloads"})")["freedBytes"], 0);
  EXPECT_TRUE(stdfs::exists(f.engine.dir() / "elsewhere" / "keep"));

  EXPECT_EQ(f.engine.call("storage_cleanup", R"({"kind":"Caches"})").error(), "Unknown cleanup kind");
}

}  // namespace
}  // namespace pellakin::chat
