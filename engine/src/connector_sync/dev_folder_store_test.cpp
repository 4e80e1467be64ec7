// Removing a project folder: only the current one's coding agents get their own workspace back.
#include "engine/src/connector_sync/dev_folder_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/testing/test_engine.hpp"

namespace pellakin::connector {
namespace {

TEST(DevFolderStore, RemovingTheCurrentFolderMovesItsCodingAgentsOnly) {
  testing::TestEngine engine;
  auto& core = *engine.core();
  const std::vector<DevFolder> folders{{"0a0a0a0a", "/srv/first"}, {"1b1b1b1b", "/srv/second"}};
  ASSERT_EQ(apply_dev_folders(core, folders), std::nullopt);
  for (const char* agent : {"c1", "c2", "s1"}) {
    engine.exec_args(
        "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, access) "
        "VALUES (?1, ?1, 'claude', ?2, 0, 'idle', 1, 'edit')",
        std::string(agent), std::string(agent) == "c2" ? "/srv/second" : "/srv/first");
    engine.exec_args("INSERT INTO provider_sessions (agent_id, thread_id, provider, session_id) VALUES (?1, 0, 'claude', 's')",
                     std::string(agent));
  }
  engine.exec("INSERT INTO connector_agents (remote_id, local_id, updated_at, kind) VALUES "
              "('r1', 'c1', 1, 'coding'), ('r2', 'c2', 1, 'coding'), ('r3', 's1', 1, 'standard')");

  EXPECT_EQ(remove_dev_folder(core, "ffffffff"), false);
  EXPECT_EQ(remove_dev_folder(core, "1b1b1b1b"), true);  // not the current one: nobody moves
  EXPECT_EQ(engine.scalar("SELECT workspace FROM agents WHERE id = 'c2'"), "/srv/second");
  EXPECT_EQ(remove_dev_folder(core, "0a0a0a0a"), true);
  const auto own = core.data_dir / "workspaces" / "c1";
  EXPECT_EQ(engine.scalar("SELECT workspace FROM agents WHERE id = 'c1'"), own.string());
  EXPECT_TRUE(std::filesystem::is_directory(own));
  EXPECT_EQ(engine.scalar("SELECT count(*) FROM provider_sessions WHERE agent_id = 'c1' AND session_id IS NOT NULL"), "0");
  EXPECT_EQ(engine.scalar("SELECT workspace FROM agents WHERE id = 's1'"), "/srv/first");
  EXPECT_EQ(engine.scalar("SELECT value FROM settings WHERE key = 'connector.devFolders'"), "[]");
  EXPECT_EQ(engine.scalar("SELECT value FROM settings WHERE key = 'connector.devFolder'"), "");
}

}  // namespace
}  // namespace pellakin::connector
